#include "io/file_io.h"

#include <system_error>

namespace servosim {

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
  wchar_t wmode[8] = {};
  for (int k = 0; k < 7 && mode[k] != '\0'; ++k) wmode[k] = static_cast<wchar_t>(mode[k]);
  return _wfopen(file.c_str(), wmode);
#else
  return std::fopen(file.c_str(), mode);
#endif
}

void remove_file(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace servosim
