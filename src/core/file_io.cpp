/*
 * Opens and removes files by path on either platform, and turns a failed Status into one line of
 * text for the user.
 */
#include "core/file_io.h"

#include <cstring>
#include <string>
#include <system_error>

#include "core/status.h"

namespace servosim {

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
  wchar_t wmode[8] = {};
  // Stopping at 7 characters keeps the last element zero, so the mode stays terminated; "rb"
  // becomes L"rb".
  for (int k = 0; k < 7 && mode[k] != '\0'; ++k) wmode[k] = static_cast<wchar_t>(mode[k]);
  return _wfopen(file.c_str(), wmode);
#else
  return std::fopen(file.c_str(), mode);
#endif
}

void remove_file(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so a file that is missing or locked
  // is passed over silently.
  std::filesystem::remove(file, ignored);
}

std::string Status::message() const {
  const char* what = "";
  switch (code) {
    case Code::ok: what = "ok"; break;
    case Code::input_open: what = "cannot open the parameter table"; break;
    case Code::input_read: what = "cannot read the parameter table"; break;
    case Code::output_create: what = "cannot create the results table"; break;
    case Code::output_write: what = "cannot write the results table"; break;
  }
  std::string text = file.string() + ": " + what;
  // An error of 0 means no system reason, so the text ends after the description.
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

}  // namespace servosim
