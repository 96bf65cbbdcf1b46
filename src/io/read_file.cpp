#include "io/read_file.h"

#include <cerrno>
#include <cstdio>

#include "io/file_io.h"

namespace servosim {

FileRead read_file(const std::filesystem::path& file, std::string& bytes) {
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return {errno != 0 ? errno : EIO, false};
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  return {error, true};
}

}  // namespace servosim
