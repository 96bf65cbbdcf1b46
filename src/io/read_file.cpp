#include "io/read_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "io/file_io.h"

namespace servosim {

FileRead read_file(const std::filesystem::path& file, std::string& bytes) {
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return {errno != 0 ? errno : EIO, false};
  // Room for the whole file at once, so that no doubling of the string
  // holds it twice on the way.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec && size < (std::uintmax_t{1} << 40)) bytes.reserve(bytes.size() + static_cast<std::size_t>(size));
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  return {error, true};
}

}  // namespace servosim
