#include "io/read_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "io/file_io.h"

namespace servosim {

FileRead read_file(const std::filesystem::path& file, std::string& bytes) {
  int open_error = 0;
  std::FILE* f = open_input(file, open_error);
  if (f == nullptr) return {open_error != 0 ? open_error : EIO, false};
  // Room for the whole file at once, so that no doubling of the string
  // holds it twice on the way.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec && size < (std::uintmax_t{1} << 40)) bytes.reserve(bytes.size() + static_cast<std::size_t>(size));
  char buffer[1 << 16];
  std::size_t got;
  errno = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  return {error, true};
}

}  // namespace servosim
