// Outcome of reading the parameter table and writing the results table.
#pragma once

#include <filesystem>
#include <string>

namespace servosim {

struct Status {
  enum class Code {
    ok,
    input_open,     // the parameter table could not be opened
    input_read,     // reading the parameter table failed
    input_not_file, // the parameter table is a device, a FIFO or a socket
    output_create,  // the results table could not be created
    output_write,   // writing or closing the results table failed
    output_replace, // an earlier results table could not be removed (it was emptied where it could be)
    interrupted,    // the run was asked to stop before its end
    declined,       // the caller declined the table once read: no run, no results table
  };
  Code code = Code::ok;
  std::filesystem::path file;  // the file concerned
  int error = 0;               // errno from the failing call, 0 if none

  explicit operator bool() const { return code == Code::ok; }

  // "<file>: <what failed>: <reason>", for a host to print.
  std::string message() const;
};

}  // namespace servosim
