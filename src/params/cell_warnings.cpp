// The warnings about one value cell's text: where it is not wholly the
// number the library reads from it.
#include "params/cell_warnings.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "io/convert.h"
#include "io/text.h"

namespace servosim {
namespace {

// Units a remark after the number may name instead of the row's own, with
// how many of the row's unit each is: "0.5 ms" in the DT row is 0.0005 s,
// read as 0.5 s. Only rows with a unit of their own have any (the force
// and mass units go together and are the user's choice).
struct OtherUnit {
  std::string_view row_unit, unit;
  double factor;  // 1 unit = factor row units, or 1/factor where `divide`
  bool divide;
};
constexpr OtherUnit kOtherUnits[] = {
    {"s", "ms", 1e3, true},          {"s", "us", 1e6, true},          {"s", "\xC2\xB5s", 1e6, true},
    {"s", "ns", 1e9, true},          {"s", "min", 60.0, false},       {"mm", "m", 1e3, false},
    {"mm", "cm", 10.0, false},       {"mm", "um", 1e3, true},         {"mm", "\xC2\xB5m", 1e3, true},
    {"mm", "nm", 1e6, true},         {"mm/s", "m/s", 1e3, false},     {"mm/s", "um/s", 1e3, true},
    {"mm/s", "\xC2\xB5m/s", 1e3, true}, {"A", "mA", 1e3, true},         {"A", "uA", 1e6, true},
    {"A", "\xC2\xB5\x41", 1e6, true},   {"mm/count", "um/count", 1e3, true},
    {"mm/count", "\xC2\xB5m/count", 1e3, true}, {"mm/count", "m/count", 1e3, false},
};

// Another unit of the row's kind that a remark after the number names, or
// null.
const OtherUnit* other_unit(const ParamRow& row, std::string_view word) {
  for (const OtherUnit& u : kOtherUnits)
    if (u.row_unit == row.unit && u.unit == word) return &u;
  return nullptr;
}

}  // namespace

// Reads one cell as the library does and says where the text is not
// wholly the number read.
void check_cell(const ParamRow& row, const char* cell, std::vector<Warning>& out) {
  const auto warn = [&](std::string text) { out.push_back({row.line, &row, std::move(text)}); };
  const char* end = nullptr;
  double real = 0.0;
  std::string value;
  if (row.is_integer()) {
    const std::int32_t read = parse_int(cell, &end);
    value = integer_text(read);
    // Saturated? The digits read, taken as a real, tell the true size.
    const std::size_t length = static_cast<std::size_t>(end - cell);
    if (length > 0 && length < kCellBytes) {
      char prefix[kCellBytes];
      std::memcpy(prefix, cell, length);
      prefix[length] = '\0';
      if (parse_real(prefix) != static_cast<double>(read))
        warn(quoted(cell) + " is beyond the 32-bit range of " + std::string(row.name) + ", read as " + value);
    }
  } else {
    real = parse_real(cell, &end);
    value = real_text(real);
  }

  const std::string read_as = " is read as " + value;
  if (end == cell) {
    const char* p = cell;
    while (is_space(*p)) ++p;
    if (*p == '\0')
      warn("the cell is empty or missing, read as 0 (the value goes in the third tab-separated cell)");
    else if (*p == '"')
      warn(quoted(cell) + read_as +
           ": the cell is in double quotes, as a spreadsheet may save it, and the quotes are not read; save the "
           "table without quotes around cells");
    else
      warn(quoted(cell) + read_as + ": it does not begin with a number");
    return;
  }
  if (*end != '\0') {
    const char* rest = end;
    while (is_space(*rest)) ++rest;
    // Text after a blank is a remark, like a unit; text that runs on from
    // the number, or more digits after a blank, is a number misread.
    const bool runs_on = rest == end || std::strchr("0123456789+-.,eE", *rest) != nullptr;
    if (*rest != '\0' && runs_on) {
      std::string why = quoted(cell) + read_as + ": " + quoted(end) + " is not part of the number";
      if (row.is_integer() && (*end == '.' || *end == 'e' || *end == 'E'))
        why += " (" + std::string(row.name) + " takes whole numbers)";
      else if (*end == ',')
        why += " (the decimal point is a full stop)";
      else if (is_letter(*end) && !row.unit.empty())
        why += " (" + std::string(row.name) + " is in " + std::string(row.unit) + ")";
      warn(std::move(why));
    } else if (*rest != '\0' && !row.is_integer() && std::isfinite(real)) {
      // A remark that names another unit of the row's kind: the number is
      // taken in the row's unit all the same.
      std::size_t n = 0;
      while (rest[n] != '\0' && !is_space(rest[n])) ++n;
      if (const OtherUnit* u = other_unit(row, std::string_view(rest, n))) {
        const double meant = u->divide ? real / u->factor : real * u->factor;
        warn(quoted(cell) + read_as + " " + std::string(row.unit) + ": the unit after the number is not read (" +
             std::string(row.name) + " is in " + std::string(row.unit) + ": write " + real_text(meant) + ")");
      }
    }
  }
  if (!row.is_integer() && !std::isfinite(real)) warn(quoted(cell) + read_as + ": the value is not finite");
}

}  // namespace servosim
