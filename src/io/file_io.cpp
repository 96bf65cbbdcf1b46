#include "io/file_io.h"

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <sys/stat.h>
#include <unistd.h>
#endif

// Unnamed files (O_TMPFILE), named through /proc/self/fd once complete.
#if !defined(_WIN32) && defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
#define SERVOSIM_UNNAMED_FILES 1
#endif

namespace servosim {
namespace {

namespace fs = std::filesystem;
using Char = fs::path::value_type;
using Native = fs::path::string_type;

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

std::atomic<TemporaryFiles*> g_watcher{nullptr};
// Numbers the temporary files of this process.
std::atomic<unsigned> g_count{0};

void tell_created(const fs::path& temporary) {
  if (TemporaryFiles* w = g_watcher.load(std::memory_order_acquire)) w->created(temporary);
}
void tell_gone(const fs::path& temporary) {
  if (TemporaryFiles* w = g_watcher.load(std::memory_order_acquire)) w->gone(temporary);
}

unsigned long this_process() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Lower-case hexadecimal digits of `n`, appended to `out`.
void append_hex(Native& out, unsigned long n) {
  Char digits[2 * sizeof n];
  int k = 0;
  do {
    const unsigned d = n & 15u;
    digits[k++] = static_cast<Char>(d < 10 ? '0' + d : 'a' + d - 10);
    n >>= 4;
  } while (n != 0);
  while (k > 0) out += digits[--k];
}

Native owner_of_this_process() {
  Native owner;
  append_hex(owner, this_process());
  return owner;
}

// "<name>.<process>-<n>.tmp" beside `target`.
fs::path temporary_name(const fs::path& target, unsigned n) {
  Native name = target.filename().native();
  name += static_cast<Char>('.');
  append_hex(name, this_process());
  name += static_cast<Char>('-');
  append_hex(name, n);
  for (const char c : std::string_view(".tmp")) name += static_cast<Char>(c);
  return target.parent_path() / name;
}

bool is_hex(Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `name` is a temporary name of the file named `base` (and, unless
// `owner` is empty, of that process).
bool is_temporary_name(std::basic_string_view<Char> name, const Native& base, const Native& owner) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return false;
  name.remove_prefix(base.size() + 1);
  constexpr std::size_t kSuffix = 4;  // ".tmp"
  if (name.size() <= kSuffix || name[name.size() - 4] != '.' || name[name.size() - 3] != 't' ||
      name[name.size() - 2] != 'm' || name[name.size() - 1] != 'p')
    return false;
  name.remove_suffix(kSuffix);
  const std::size_t dash = name.find(static_cast<Char>('-'));
  if (dash == 0 || dash == std::basic_string_view<Char>::npos || dash + 1 == name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (k != dash && !is_hex(name[k])) return false;
  return owner.empty() || (dash == owner.size() && name.compare(0, dash, owner) == 0);
}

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
bool is_folder(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The writer's lock: one byte far beyond any end of file, so that it never
// stands in the way of a read or a write.
bool take_lock(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// A stream that owns `h` (closed here when no stream can be had), opened
// with the C runtime's `flags` and the stream's `mode`, binary.
std::FILE* stream_owning(HANDLE h, int flags, const char* mode, int& error) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    error = EMFILE;
    return nullptr;
  }
  _setmode(fd, _O_BINARY);
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) {
    error = errno_or(EIO);
    _close(fd);
  }
  return f;
}

// A stream on a handle of its own (the caller keeps `h`).
std::FILE* stream_on(HANDLE h, int& error) {
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = errno_of(GetLastError());
    return nullptr;
  }
  return stream_owning(own, 0, "wb", error);
}

template <typename Each>
void each_temporary(const fs::path& target, const Native& owner, Each each) {
  const Native base = target.filename().native();
  const fs::path dir = target.parent_path();
  WIN32_FIND_DATAW found;
  const fs::path pattern = dir / (base + L".*.tmp");
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        is_temporary_name(found.cFileName, base, owner))
      each(dir / found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int rename_over(const fs::path& from, const fs::path& to, bool durable, bool replace) {
  const DWORD flags = (replace ? MOVEFILE_REPLACE_EXISTING : 0) | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : errno_of(GetLastError());
}

int sync_descriptor(int fd) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ? 0 : errno_of(GetLastError());
}

#else

fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// A second descriptor of the open file, closed on exec where it can be.
int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? copy : ::dup(fd);
}

// A writer's lock (flock: of the open file, so also between threads).
#ifdef __EMSCRIPTEN__
int try_lock(int) { return 0; }  // one process, and no flock
#else
int try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
#endif

// Flushes the bytes of the open file behind `fd` to the disk.
int sync_descriptor(int fd) {
  // Some file systems (and devices) cannot sync and say so: nothing to do.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return errno_or(EIO);
  return 0;
}

// Calls each(folder descriptor, name) for every temporary name of `target`
// (of `owner`, unless empty) in its folder.
template <typename Each>
void each_temporary(const fs::path& target, const Native& owner, Each each) {
  const Native base = target.filename().native();
  DIR* d = ::opendir(folder_of(target).c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d))
    if (is_temporary_name(e->d_name, base, owner)) each(::dirfd(d), e->d_name);
  ::closedir(d);
}

#ifdef SERVOSIM_UNNAMED_FILES
// The name through which an open file is reached, for linkat.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file open as `fd` the name `to`, in one step. Where
// something has that name by then (a call beside this one wrote its table),
// it is replaced (unless not to): removed, then the name taken; meanwhile
// the name is absent, never part of a file.
int link_unnamed(int fd, const fs::path& to, bool replace) {
  const std::string from = proc_fd_path(fd);
  for (int attempt = 0; attempt < 64; ++attempt) {
    errno = 0;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST || !replace) return errno_or(EIO);
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errno_or(EIO);
  }
  return EEXIST;
}
#endif

int rename_over(const fs::path& from, const fs::path& to, bool, bool replace) {
  errno = 0;
  if (replace) return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno_or(EIO);
  // A second name, made only where none is (never over a link either),
  // then the temporary one goes.
#ifdef __EMSCRIPTEN__
  struct stat st;  // no links here, and one process
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno_or(EIO);
#else
  if (::link(from.c_str(), to.c_str()) != 0) return errno_or(EIO);
  ::unlink(from.c_str());
  return 0;
#endif
}
#endif

}  // namespace

std::FILE* open_file(const fs::path& file, const char* mode) {
#ifdef _WIN32
  wchar_t wmode[8] = {};
  for (int k = 0; k < 7 && mode[k] != '\0'; ++k) wmode[k] = static_cast<wchar_t>(mode[k]);
  return _wfopen(file.c_str(), wmode);
#else
  return std::fopen(file.c_str(), mode);
#endif
}

std::FILE* open_input(const fs::path& file, int& error) {
  errno = 0;
#ifdef _WIN32
  if (is_folder(file)) {
    error = EISDIR;
    return nullptr;
  }
  std::FILE* f = _wfopen(file.c_str(), L"rb");
  if (f == nullptr) {
    error = errno_or(EIO);
    return nullptr;
  }
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK) {
    std::fclose(f);
    error = kNotAFile;
    return nullptr;
  }
  return f;
#else
  // Without waiting for a FIFO's writer; a regular file reads the same.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errno_or(EIO);
    return nullptr;
  }
  struct stat st;
  error = ::fstat(fd, &st) != 0 ? errno_or(EIO) : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : kNotAFile;
  std::FILE* f = error == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    if (error == 0) error = errno_or(EIO);
    ::close(fd);
  }
  return f;
#endif
}

int probe_writable(const fs::path& file) noexcept {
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

int remove_file(const fs::path& file) noexcept {
#ifdef _WIN32
  if (is_folder(file)) return EISDIR;
  return DeleteFileW(file.c_str()) ? 0 : errno_of(GetLastError());
#else
  return ::unlink(file.c_str()) == 0 ? 0 : errno_or(EIO);
#endif
}

bool is_device_or_fifo(const fs::path& file) noexcept {
#ifdef _WIN32
  (void)file;  // no such file can be named in a folder
  return false;
#else
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
#endif
}

int empty_file(const fs::path& file) noexcept {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errno_of(GetLastError());
  // Never through a link.
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return EINVAL;
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  CloseHandle(h);
  return 0;
#else
  // Never through a link: one planted in a shared folder could name
  // anybody's file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno_or(EIO);
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno_or(EIO) : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error == 0 && ::ftruncate(fd, 0) != 0) error = errno_or(EIO);
  ::close(fd);
  return error;
#endif
}

bool same_file(const fs::path& a, const fs::path& b) noexcept {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Made and locked under a temporary name, then given its own (linked to
// it; on Windows moved, never over another), so that it never shows under
// that name unlocked: a sweep beside this one that looked at it then would
// take it for a stopped sweep's (and its look would hold the lock for a
// moment, so that this one's failed). Where that cannot be done for
// another reason than a file of the name, made under its name.
std::FILE* create_locked(const fs::path& file, int& error) {
  errno = 0;
  const fs::path made = temporary_name(file, g_count.fetch_add(1, std::memory_order_relaxed));
#ifdef _WIN32
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE t = CreateFileW(made.c_str(), GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (t != INVALID_HANDLE_VALUE) {
    take_lock(t);  // just made under a name of this process's: nobody else holds it
    const int moved = rename_over(made, file, false, false);
    if (moved == 0) return stream_owning(t, 0, "wb", error);
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(t, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(t);
    if (moved == EEXIST) {
      error = EEXIST;
      return nullptr;
    }
  }
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = errno_of(GetLastError());
    return nullptr;
  }
  take_lock(h);
  return stream_owning(h, 0, "wb", error);
#else
  int fd = -1;
  const int t = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (t >= 0) {
    try_lock(t);  // just made under a name of this process's: nobody else holds it
    const int linked = ::link(made.c_str(), file.c_str()) == 0 ? 0 : errno_or(EIO);
    ::unlink(made.c_str());
    if (linked == 0) {
      fd = t;
    } else {
      ::close(t);
      if (linked == EEXIST) {
        error = EEXIST;
        return nullptr;
      }
    }
  }
  if (fd < 0) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      error = errno_or(EIO);
      return nullptr;
    }
    try_lock(fd);
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    error = errno_or(EIO);
    ::close(fd);
  }
  return f;
#endif
}

std::FILE* append_locked(const fs::path& file, int& error) {
  errno = 0;
#ifdef _WIN32
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = errno_of(GetLastError());
    return nullptr;
  }
  if (!take_lock(h) && GetLastError() == ERROR_LOCK_VIOLATION) {
    CloseHandle(h);
    error = EBUSY;
    return nullptr;
  }
  return stream_owning(h, _O_APPEND, "ab", error);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errno_or(EIO);
    return nullptr;
  }
  if (try_lock(fd) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    error = EBUSY;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    error = errno_or(EIO);
    ::close(fd);
  }
  return f;
#endif
}

bool held_by_a_live_writer(const fs::path& file) noexcept {
#ifdef _WIN32
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool held = !take_lock(h) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(h);
  return held;
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool held = try_lock(fd) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
#endif
}

void watch_temporaries(TemporaryFiles* watcher) noexcept { g_watcher.store(watcher, std::memory_order_release); }

void remove_leftovers(const fs::path& target) noexcept {
  try {
#ifdef _WIN32
    each_temporary(target, Native{}, [](const fs::path& file) {
      const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
      // Only a file whose writer is gone: its lock is free.
      if (take_lock(h)) {
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      }
      CloseHandle(h);
    });
#else
    each_temporary(target, Native{}, [](int dir, const char* name) {
      const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        // A link of such a name is no writer's (they create their files
        // afresh): it goes, never followed.
        if (errno == ELOOP) ::unlinkat(dir, name, 0);
        return;
      }
      // Only a file whose writer is gone (its lock is free), and only if the
      // name still is that file.
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && try_lock(fd) == 0 &&
          ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino)
        ::unlinkat(dir, name, 0);
      ::close(fd);
    });
#endif
  } catch (...) {
  }
}

std::vector<fs::path> temporaries_of_this_process(const fs::path& target) {
  std::vector<fs::path> found;
#ifdef _WIN32
  each_temporary(target, owner_of_this_process(), [&](const fs::path& file) { found.push_back(file); });
#else
  each_temporary(target, owner_of_this_process(),
                 [&](int, const char* name) { found.push_back(target.parent_path() / name); });
#ifdef __linux__
  // Unnamed files in the folder, open in this process: "/proc/self/fd/N",
  // whose link reads "<folder>/#<inode> (deleted)".
  std::error_code ec;
  const fs::path folder = fs::canonical(folder_of(target), ec);
  DIR* d = ec ? nullptr : ::opendir("/proc/self/fd");
  if (d != nullptr) {
    const std::string prefix = folder.native() + "/#";
    char link[4096];
    while (const dirent* e = ::readdir(d)) {
      const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (std::string_view(link, static_cast<std::size_t>(n)).substr(0, prefix.size()) == prefix)
        found.push_back(fs::path("/proc/self/fd") / e->d_name);
    }
    ::closedir(d);
  }
#endif
#endif
  return found;
}

int WholeFile::open(const fs::path& target, Options options) {
  discard();
  target_ = target;
  durability_ = options.durability;
  replace_ = options.replace;
  errno = 0;
#ifdef _WIN32
  if (!replace_ && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return EEXIST;
  if (is_folder(target)) return EISDIR;
  if (options.follow_links) {
    // NUL, CON, a named pipe: written to as they are.
    const HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(h);
      if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        int error = 0;
        f_ = stream_on(h, error);
        CloseHandle(h);
        if (f_ == nullptr) return error;
        std::setvbuf(f_, nullptr, _IONBF, 0);
        direct_ = true;
        return 0;
      }
      CloseHandle(h);
    }
  }
  remove_leftovers(target);
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary_ = temporary_name(target, g_count.fetch_add(1, std::memory_order_relaxed));
    const HANDLE h = CreateFileW(temporary_.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      temporary_.clear();
      return errno_of(error);
    }
    // A cleaner that took the lock first removes this file: another name.
    if (!take_lock(h) && GetLastError() == ERROR_LOCK_VIOLATION) {
      CloseHandle(h);
      continue;
    }
    FILE_STANDARD_INFO info{};
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending) {
      CloseHandle(h);
      continue;
    }
    int error = 0;
    f_ = stream_on(h, error);
    if (f_ == nullptr) {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      CloseHandle(h);
      temporary_.clear();
      return error;
    }
    std::setvbuf(f_, nullptr, _IONBF, 0);
    lock_ = h;
    tell_created(temporary_);
    return 0;
  }
#else
  struct stat st;
  if (!replace_ && ::lstat(target.c_str(), &st) == 0) return EEXIST;
  if ((options.follow_links ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) return EINVAL;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // A FIFO waits here for its reader.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW));
      if (fd < 0) return errno_or(EIO);
      struct stat opened;
      if (::fstat(fd, &opened) != 0 || !(S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode))) {
        ::close(fd);  // changed in between: a file, written the usual way
      } else {
        f_ = ::fdopen(fd, "wb");
        if (f_ == nullptr) {
          const int error = errno_or(EIO);
          ::close(fd);
          return error;
        }
        std::setvbuf(f_, nullptr, _IONBF, 0);
        direct_ = true;
        return 0;
      }
    }
    if (options.follow_links && S_ISREG(st.st_mode)) {
      // This program's own output (-o /dev/stdout, sent to a file): written
      // to where it stands, as the shell set it up.
      for (const int own : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat o;
        if (::fstat(own, &o) != 0 || o.st_dev != st.st_dev || o.st_ino != st.st_ino) continue;
        const int fd = duplicate(own);
        f_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (f_ == nullptr) {
          const int error = errno_or(EIO);
          if (fd >= 0) ::close(fd);
          return error;
        }
        std::setvbuf(f_, nullptr, _IONBF, 0);
        direct_ = true;
        return 0;
      }
      // A link to a file: the file is replaced, the link stays.
      struct stat named;
      if (::lstat(target.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        std::error_code ec;
        fs::path real = fs::canonical(target, ec);
        if (!ec) target_ = std::move(real);
      }
    }
  }
#ifdef SERVOSIM_UNNAMED_FILES
  // Where the system has them, an unnamed file, which takes the file's name
  // in one step once complete (linkat through /proc/self/fd): a writer
  // killed at any moment leaves nothing at all, and no name is shared, so
  // no folder needs to be searched for what others left.
  if (options.unnamed) {
    const int fd = ::open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    struct stat named;
    if (fd >= 0 && ::stat(proc_fd_path(fd).c_str(), &named) == 0) {
      const int writer = duplicate(fd);
      f_ = writer >= 0 ? ::fdopen(writer, "wb") : nullptr;
      if (f_ == nullptr) {
        const int error = errno_or(EIO);
        if (writer >= 0) ::close(writer);
        ::close(fd);
        return error;
      }
      std::setvbuf(f_, nullptr, _IONBF, 0);
      lock_ = fd;
      unnamed_ = true;
      return 0;
    }
    if (fd >= 0) ::close(fd);  // no /proc: a named temporary file instead
  }
#endif
  remove_leftovers(target_);
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary_ = temporary_name(target_, g_count.fetch_add(1, std::memory_order_relaxed));
    errno = 0;
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      const int error = errno_or(EIO);
      if (error == EEXIST) continue;
      temporary_.clear();
      return error;
    }
    // A cleaner that took the lock first removes this file: another name.
    // (On a file system without locks the file is written unlocked; a
    // leftover of it then stays.)
    if (try_lock(fd) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    // The stream's descriptor is closed (and its close checked) before the
    // rename; the lock stays with this one until the rename is done.
    // Without a second descriptor (WebAssembly: one process, no locks) the
    // stream takes this one.
    int writer = duplicate(fd), locked = fd;
    if (writer < 0) writer = fd, locked = -1;
    f_ = ::fdopen(writer, "wb");
    if (f_ == nullptr) {
      const int error = errno_or(EIO);
      ::close(writer);
      ::unlink(temporary_.c_str());
      if (locked >= 0) ::close(locked);
      temporary_.clear();
      return error;
    }
    std::setvbuf(f_, nullptr, _IONBF, 0);
    lock_ = locked;
    tell_created(temporary_);
    return 0;
  }
#endif
  temporary_.clear();
  return EEXIST;
}

void WholeFile::begin_flush() noexcept {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  if (f_ == nullptr || direct_ || durability_ != Durability::durable) return;
  ::sync_file_range(::fileno(f_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

int WholeFile::commit() {
  if (f_ == nullptr) return EBADF;
  const bool durable = durability_ == Durability::durable && !direct_;
  errno = 0;
  int error = std::fflush(f_) == 0 ? 0 : errno_or(EIO);
#ifdef _WIN32
  if (error == 0 && durable) error = sync_descriptor(_fileno(f_));
#else
  if (error == 0 && durable) error = sync_descriptor(fileno(f_));
#endif
  errno = 0;
  if (std::fclose(f_) != 0 && error == 0) error = errno_or(EIO);
  f_ = nullptr;
  if (direct_) {
    direct_ = false;
    return error;
  }
#ifdef SERVOSIM_UNNAMED_FILES
  if (unnamed_) {
    if (error == 0) error = link_unnamed(lock_, target_, replace_);
    ::close(lock_);
    lock_ = -1;
    unnamed_ = false;
    if (error == 0 && durable) sync_folder(target_.parent_path());
    return error;
  }
#endif
  if (error == 0) error = rename_over(temporary_, target_, durable, replace_);
  if (error != 0) {
    discard();
    return error;
  }
  tell_gone(temporary_);
  temporary_.clear();
  if (durable) sync_folder(target_.parent_path());
#ifdef _WIN32
  CloseHandle(static_cast<HANDLE>(lock_));
  lock_ = nullptr;
#else
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
#endif
  return 0;
}

void WholeFile::discard() noexcept {
  if (f_ != nullptr) {
    std::fclose(f_);
    f_ = nullptr;
  }
  direct_ = false;
  unnamed_ = false;  // an unnamed file goes with its last descriptor
  if (!temporary_.empty()) {
    // Removed while the lock is held: no cleaner touches it meanwhile.
    remove_file(temporary_);
    tell_gone(temporary_);
    temporary_.clear();
  }
#ifdef _WIN32
  if (lock_ != nullptr) CloseHandle(static_cast<HANDLE>(lock_));
  lock_ = nullptr;
#else
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
#endif
}

void sync_folder(const fs::path& dir) noexcept {
#ifndef _WIN32
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)dir;  // NTFS keeps its names in its journal
#endif
}

int sync_file(const fs::path& file) noexcept {
#ifdef _WIN32
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  const int error = FlushFileBuffers(h) ? 0 : errno_of(GetLastError());
  CloseHandle(h);
  return error;
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_or(EIO);
  const int error = sync_descriptor(fd);
  ::close(fd);
  if (error == 0) sync_folder(file.parent_path());
  return error;
#endif
}

}  // namespace servosim
