#include "io/status.h"

#include <cstring>

namespace servosim {

std::string Status::message() const {
  const char* what = "";
  switch (code) {
    case Code::ok: what = "ok"; break;
    case Code::input_open: what = "cannot open the parameter table"; break;
    case Code::input_read: what = "cannot read the parameter table"; break;
    case Code::output_create: what = "cannot create the results table"; break;
    case Code::output_write: what = "cannot write the results table"; break;
  }
  std::string text = file.string() + ": " + what;
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

}  // namespace servosim
