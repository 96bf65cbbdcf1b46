// Numbers as text for messages and tables, locale-free and without the C
// runtime.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "io/format.h"

namespace servosim {

inline std::string integer_text(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The shortest text that reads back as the same double, in the style of
// "%g" ("0.0005", "1e-05", "1e+300", "inf", "-nan"): format_shortest.
inline std::string real_text(double value) {
  char buffer[kShortestMaxChars];
  return std::string(buffer, format_shortest(value, buffer));
}

// A value for people to read: six significant digits in the style of "%g"
// ("0.201", "32.1318", "1.23457e+06"): format_significant. Files keep
// real_text, which reads back exactly.
inline std::string people_text(double value, int digits = 6) {
  char buffer[kSignificantMaxChars];
  return std::string(buffer, format_significant(value, digits, buffer));
}

}  // namespace servosim
