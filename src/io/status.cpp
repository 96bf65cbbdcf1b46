#include "io/status.h"

#include <cerrno>
#include <cstring>

namespace servosim {

std::string Status::message() const {
  const char* what = "";
  switch (code) {
    case Code::ok: what = "ok"; break;
    case Code::input_open: what = "cannot open the parameter table"; break;
    case Code::input_read: what = "cannot read the parameter table"; break;
    case Code::input_not_file: what = "cannot read the parameter table: it is a device or a FIFO, not a file"; break;
    case Code::output_replace: what = "cannot remove the results table of an earlier run"; break;
    case Code::output_create: what = "cannot create the results table"; break;
    case Code::output_write: what = "cannot write the results table"; break;
    case Code::interrupted: what = "the run was interrupted: no results table written"; break;
    case Code::declined: what = "the run was not started: no results table written"; break;
  }
  std::string text = file.string() + ": " + what;
#ifdef _WIN32
  // A file that another program holds open refuses to go.
  if (error == EBUSY) return text + ": it is open in another program";
#endif
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

}  // namespace servosim
