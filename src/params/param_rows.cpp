#include "params/param_rows.h"

#include "io/text.h"

namespace servosim {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

}  // namespace

const ParamRow* find_param(std::string_view name) noexcept {
  for (const ParamRow& r : kParamRows)
    if (same_name(r.name, name)) return &r;
  // Y0 and Y1: the names of the state's two values without their brackets,
  // as labels in tables and people typing them spell them.
  if (same_name(name, "Y0")) return &param("Y[0]");
  if (same_name(name, "Y1")) return &param("Y[1]");
  return nullptr;
}

std::string value_text(const ParamRow& row, const SimState& s) {
  SimState fields = s;  // the accessors take a block they may write
  return row.is_integer() ? integer_text(row.integer(fields)) : real_text(row.real(fields));
}

}  // namespace servosim
