// A file's bytes read whole: the one way the project reads a file into
// memory (a table, a study's base, a test's or benchmark's input).
#pragma once

#include <filesystem>
#include <string>

namespace servosim {

struct FileRead {
  int error = 0;        // 0, the errno of what failed, or kNotAFile (file_io.h)
  bool opened = false;  // the file opened (an error then came from reading it)
  explicit operator bool() const { return error == 0; }
};

// Appends the bytes of `file`, read in binary, to `bytes`. Only a regular
// file is read: a FIFO or a device is refused at once, never waited on.
FileRead read_file(const std::filesystem::path& file, std::string& bytes);

}  // namespace servosim
