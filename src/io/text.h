// Numbers as text for messages and tables, locale-free and without the C
// runtime; and the pieces of a text between its separators.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The pieces of `text` between its separators: "a:b::c" by ':' gives "a",
// "b", "" and "c"; an empty text gives one empty piece.
inline std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace servosim
