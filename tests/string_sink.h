// A results sink that keeps what the run writes, for tests that read a
// run's table without a file.
#pragma once

#include <cstddef>
#include <string>

#include "run/run.h"

namespace servosim::testing {

class StringSink final : public ResultsSink {
 public:
  bool write(const char* data, std::size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

}  // namespace servosim::testing
