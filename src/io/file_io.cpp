#include "io/file_io.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace servosim {
namespace {

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

#ifdef _WIN32
// The errno for a Windows error of the calls below.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    default: return EIO;
  }
}

// A folder refuses DeleteFileW and CreateFileW with "access denied".
bool is_folder(const std::filesystem::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
#endif

// Flushes the bytes of the open file behind `fd` to the disk.
int sync_descriptor(int fd) {
#ifdef _WIN32
  return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ? 0 : errno_of(GetLastError());
#else
  // Some file systems (and devices) cannot sync and say so: nothing to do.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return errno_or(EIO);
  return 0;
#endif
}

// Renames `from` to `to`, replacing what had that name.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return errno_of(GetLastError());
#else
  errno = 0;
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno_or(EIO);
#endif
  return 0;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
  wchar_t wmode[8] = {};
  for (int k = 0; k < 7 && mode[k] != '\0'; ++k) wmode[k] = static_cast<wchar_t>(mode[k]);
  return _wfopen(file.c_str(), wmode);
#else
  return std::fopen(file.c_str(), mode);
#endif
}

int probe_writable(const std::filesystem::path& file) noexcept {
#ifdef _WIN32
  if (is_folder(file)) return EISDIR;
  // Sharing only what others share: a program that holds the file open
  // (Excel does) refuses this open.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  CloseHandle(h);
  return 0;
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_or(EIO);
  ::close(fd);
  return 0;
#endif
}

int remove_file(const std::filesystem::path& file) noexcept {
#ifdef _WIN32
  if (is_folder(file)) return EISDIR;
  return DeleteFileW(file.c_str()) ? 0 : errno_of(GetLastError());
#else
  return ::unlink(file.c_str()) == 0 ? 0 : errno_or(EIO);
#endif
}

std::filesystem::path WholeFile::temporary_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

int WholeFile::open(const std::filesystem::path& target) {
  discard();
  target_ = target;
  temporary_ = temporary_for(target);
  // A file of an earlier writer goes first; the new one is then created
  // exclusively, so that nothing of that name (a link included) is
  // written through.
  const int removed = remove_file(temporary_);
  if (removed != 0 && removed != ENOENT) return removed;
  errno = 0;
#ifdef _WIN32
  const int fd = _wopen(temporary_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno_or(EIO);
  f_ = _fdopen(fd, "wb");
  if (f_ == nullptr) _close(fd);
#else
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return errno_or(EIO);
  f_ = ::fdopen(fd, "wb");
  if (f_ == nullptr) ::close(fd);
#endif
  if (f_ == nullptr) {
    const int error = errno_or(EIO);
    remove_file(temporary_);
    return error;
  }
  std::setvbuf(f_, nullptr, _IONBF, 0);
  return 0;
}

int WholeFile::commit() {
  if (f_ == nullptr) return EBADF;
  errno = 0;
  int error = std::fflush(f_) == 0 ? 0 : errno_or(EIO);
#ifdef _WIN32
  if (error == 0) error = sync_descriptor(_fileno(f_));
#else
  if (error == 0) error = sync_descriptor(fileno(f_));
#endif
  errno = 0;
  if (std::fclose(f_) != 0 && error == 0) error = errno_or(EIO);
  f_ = nullptr;
  if (error == 0) error = rename_over(temporary_, target_);
  if (error != 0) {
    remove_file(temporary_);
    return error;
  }
  temporary_.clear();
  return 0;
}

void WholeFile::discard() noexcept {
  if (f_ != nullptr) {
    std::fclose(f_);
    f_ = nullptr;
  }
  if (!temporary_.empty()) {
    remove_file(temporary_);
    temporary_.clear();
  }
}

int finish_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  errno = 0;
#ifdef _WIN32
  const int fd = _wopen(temporary.c_str(), _O_RDWR | _O_BINARY);
#else
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
#endif
  int error = fd < 0 ? errno_or(EIO) : sync_descriptor(fd);
  if (fd >= 0) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
  }
  if (error == 0) error = rename_over(temporary, target);
  if (error != 0) remove_file(temporary);
  return error;
}

void start_writeback(std::FILE* f, long long offset, long long length) noexcept {
#if defined(__linux__)
  ::sync_file_range(fileno(f), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)f, (void)offset, (void)length;
#endif
}

void sync_folder(const std::filesystem::path& dir) noexcept {
#ifndef _WIN32
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)dir;  // NTFS keeps its names in its journal
#endif
}

}  // namespace servosim
