#include "run/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace servosim {

char* format_fixed6(double value, char* out) noexcept {
  if (std::isnan(value)) {
    const char* text = std::signbit(value) ? "-nan" : "nan";
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
  }
  return std::to_chars(out, out + kFixed6MaxChars, value, std::chars_format::fixed, 6).ptr;
}

}  // namespace servosim
