// File helpers shared by the table reader, the results writer and the host.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace servosim {

// fopen for a filesystem path, with the path's native encoding on every
// platform. `mode` is a plain fopen mode such as "rb" or "wb".
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

// What open_input finds when `file` is no file to read.
inline constexpr int kNotAFile = -1;  // a device, a FIFO, a socket

// Opens `file` for reading ("rb") only when it is a regular file: a FIFO, a
// device or a socket is refused at once (error kNotAFile), without waiting
// for a writer or reading a stream that never ends; a folder gives EISDIR.
// Returns the stream, or null with the reason in `error`.
std::FILE* open_input(const std::filesystem::path& file, int& error);

// Whether `file` may be written: 0 when it can be opened for writing (it is
// not changed), ENOENT when nothing has that name, otherwise the errno of
// the refusal (EISDIR for a folder, EACCES when write permission is
// missing, EBUSY when another program holds it open on Windows).
int probe_writable(const std::filesystem::path& file) noexcept;

// Removes the file `file`, never a folder. Returns 0, or the errno of the
// failure (ENOENT when nothing had that name).
int remove_file(const std::filesystem::path& file) noexcept;

// Whether `file` itself (not through a link) is a character device or a
// FIFO, which a WholeFile writes to directly.
bool is_device_or_fifo(const std::filesystem::path& file) noexcept;

// Cuts the regular file `file` to no bytes, never through a link. Returns 0
// or the errno of the failure.
int empty_file(const std::filesystem::path& file) noexcept;

// Whether `a` and `b` name the same existing file (through links, or two
// spellings of one path).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// How much a WholeFile promises once committed.
enum class Durability {
  // Whole or absent after any kill of the process; after a power cut the
  // file may be absent or cut short (the system had not written it yet).
  // No flush to the disk: for what the next run recomputes.
  atomic,
  // As atomic, and on the disk, its name included, when commit returns:
  // the file and its folder are flushed (fsync, FlushFileBuffers).
  durable,
};

// A file that appears whole or not at all: its bytes go to a temporary file
// beside it, "<name>.<process>-<n>.tmp", a name of its own for every writer,
// which takes the file's name only once complete. While it writes, the
// writer holds a lock on its temporary file; a writer of the same name
// removes, when it opens, every temporary file of that name whose lock it
// can take (one that a killed writer left), never one of a live writer.
//
// A character device or a FIFO in the place of the file (/dev/null, a pipe
// named by a shell) is written to directly: there is nothing to replace
// and nothing to remove. A link in the file's place is replaced, not
// written through, unless the writer asks to follow links (a name the user
// gave): then a link to a device or FIFO is written through
// (`-o /dev/stdout` into a pipe), one to this program's own standard
// output or error sent to a file too (`-o /dev/stdout > file`), and one to
// any other file has that file replaced, the link kept.
class WholeFile {
 public:
  struct Options {
    Durability durability = Durability::durable;
    bool follow_links = false;  // a link to a device or FIFO is written through
    // False: commit fails with EEXIST when anything has the file's name by
    // then, and leaves it (the name is taken in one step, a link made).
    bool replace = true;
    // Where the system has unnamed files (Linux's O_TMPFILE, with /proc):
    // one of those, named only once complete, instead of a temporary name.
    bool unnamed = true;
  };

  WholeFile() = default;
  ~WholeFile() { discard(); }
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Creates a temporary file for `target` (or opens the device or FIFO it
  // names). Returns 0 or the errno of the failure: EISDIR for a folder,
  // EINVAL for a block device or a socket, EEXIST when not to replace and
  // anything has that name.
  int open(const std::filesystem::path& target, Options options);
  int open(const std::filesystem::path& target) { return open(target, Options{}); }

  // The stream to write to, unbuffered: the writer brings its own buffer.
  std::FILE* stream() const { return f_; }

  // Whether the bytes go straight to a device or FIFO.
  bool direct() const { return direct_; }

  // The temporary file being written; empty when direct or unnamed.
  const std::filesystem::path& temporary() const { return temporary_; }

  // Closes the temporary file, every write and the close checked (and, when
  // durable, flushes it to the disk), and renames it to the target,
  // replacing what had that name. Returns 0, or the errno of the failure,
  // after which the temporary file is gone.
  int commit();

  // For a durable file: asks the system to begin writing what has been
  // written so far to the disk, without waiting for it, so that commit's
  // flush has less left to wait for (Linux; elsewhere nothing). Best effort.
  void begin_flush() noexcept;

  // Closes and removes the temporary file, unless committed.
  void discard() noexcept;

 private:
  std::filesystem::path target_, temporary_;
  std::FILE* f_ = nullptr;
  Durability durability_ = Durability::durable;
  bool replace_ = true;
  bool direct_ = false;
  bool unnamed_ = false;
#ifdef _WIN32
  void* lock_ = nullptr;  // the handle that holds the lock
#else
  int lock_ = -1;  // the descriptor that holds the lock
#endif
};

// A file written in place over a long time (a sweep's partial file), which
// its writer holds a lock on until it closes it, so that another process
// can tell a live writer's file from one a stopped writer left.
// create_locked opens `file` for writing ("wb") only when nothing has that
// name (EEXIST otherwise); append_locked opens it for appending ("ab"),
// EBUSY when a live writer holds it. Null with the errno in `error` on
// failure.
std::FILE* create_locked(const std::filesystem::path& file, int& error);
std::FILE* append_locked(const std::filesystem::path& file, int& error);
// Whether a live writer holds `file` (created or appended to as above).
bool held_by_a_live_writer(const std::filesystem::path& file) noexcept;

// Removes the temporary files of `target` that killed writers left (those
// whose lock can be taken). Best effort.
void remove_leftovers(const std::filesystem::path& target) noexcept;

// The temporary files of `target` that writers of this process have made
// (a library loaded into it included), for a host that watches a call it
// cannot stop, or ends it: named ones, and on Linux the unnamed files open
// in the folder, as "/proc/self/fd/N" (which no removal touches).
std::vector<std::filesystem::path> temporaries_of_this_process(const std::filesystem::path& target);

// Told of every temporary file a WholeFile of this program creates and
// removes or renames, so that a program ending at a signal can remove the
// ones still there. Both are called on the writer's thread; `gone` once
// the temporary name no longer exists.
class TemporaryFiles {
 public:
  virtual void created(const std::filesystem::path& temporary) noexcept = 0;
  virtual void gone(const std::filesystem::path& temporary) noexcept = 0;

 protected:
  ~TemporaryFiles() = default;
};

// Sets the one watcher of temporary files (null: none, as in the library).
void watch_temporaries(TemporaryFiles* watcher) noexcept;

// Flushes what is known of the folder `dir` (the names in it) to the disk,
// where the platform needs it for a removal or rename to last. Best effort.
void sync_folder(const std::filesystem::path& dir) noexcept;

// Flushes the file `file`, written whole by a program of its own (which
// closed it), to the disk, and then its folder. Returns 0 or the errno.
int sync_file(const std::filesystem::path& file) noexcept;

}  // namespace servosim
