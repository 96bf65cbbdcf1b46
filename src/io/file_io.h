// File helpers shared by the table reader, the results writer and the host.
#pragma once

#include <cstdio>
#include <filesystem>

namespace servosim {

// fopen for a filesystem path, with the path's native encoding on every
// platform. `mode` is a plain fopen mode such as "rb" or "wb".
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

// Whether `file` may be written: 0 when it can be opened for writing (it is
// not changed), ENOENT when nothing has that name, otherwise the errno of
// the refusal (EISDIR for a folder, EACCES when write permission is
// missing, EBUSY when another program holds it open on Windows).
int probe_writable(const std::filesystem::path& file) noexcept;

// Removes the file `file`, never a folder. Returns 0, or the errno of the
// failure (ENOENT when nothing had that name).
int remove_file(const std::filesystem::path& file) noexcept;

// A file that appears whole or not at all: its bytes go to a temporary file
// beside it, "<name>.tmp", which takes the file's name only once complete
// and on disk. A process killed while writing leaves at most the temporary
// file, which the next writer of the same file replaces.
class WholeFile {
 public:
  WholeFile() = default;
  ~WholeFile() { discard(); }
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Creates the temporary file for `target` afresh, replacing one left by
  // an earlier writer. Returns 0 or the errno of the failure.
  int open(const std::filesystem::path& target);

  // The stream to write to, unbuffered: the writer brings its own buffer.
  std::FILE* stream() const { return f_; }

  // Flushes the bytes to the disk, closes the temporary file and renames
  // it to the target, replacing what had that name. Returns 0, or the
  // errno of the failure, after which the temporary file is gone.
  int commit();

  // Closes and removes the temporary file, unless committed.
  void discard() noexcept;

  // The temporary name for `target`.
  static std::filesystem::path temporary_for(const std::filesystem::path& target);

 private:
  std::filesystem::path target_, temporary_;
  std::FILE* f_ = nullptr;
};

// Puts the file `temporary`, written whole by someone else (a library that
// takes a file name), in the place of `target`: flushes it to the disk and
// renames it, replacing what had that name. Returns 0, or the errno of the
// failure, after which `temporary` is gone.
int finish_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Asks the system to begin writing `length` bytes of `f` from `offset` to
// the disk now, without waiting, so that a later flush has less left to
// wait for. Where the platform has no such request, nothing.
void start_writeback(std::FILE* f, long long offset, long long length) noexcept;

// Flushes what is known of the folder `dir` (the names in it) to the disk,
// where the platform needs it for a removal or rename to last. Best effort.
void sync_folder(const std::filesystem::path& dir) noexcept;

}  // namespace servosim
