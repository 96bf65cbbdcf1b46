// The fourteen value rows of the parameter table: which line holds which
// field of the state block, how its cell is read, what it means. Every
// part of the project that names a parameter takes it from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sim_state.h"

namespace servosim {

struct ParamRow {
  int line;               // line of the table, 2 to 15 (the first line holds no value)
  std::string_view name;  // the field's name, as docs/formats.md spells it: "KP", "Y[0]"
  std::string_view meaning;
  // The unit in the one consistent set the model works in: s, mm, A, and
  // force in mN with MASS in kg (kUnits); empty for MODE.
  std::string_view unit;
  // The field the row fills: an integer row (atoi syntax) has `integer`,
  // a real row (atof syntax) has `real`; the other is null.
  std::int32_t& (*integer)(SimState&);
  double& (*real)(SimState&);

  constexpr bool is_integer() const { return integer != nullptr; }
};

inline constexpr int kValueRows = 14;

// clang-format off
inline constexpr std::array<ParamRow, kValueRows> kParamRows = {{
    {2, "MODE", "offset-mode switch: 0 plain law, otherwise offset mode", "",
     [](SimState& s) -> std::int32_t& { return s.MODE; }, nullptr},
    {3, "OFS", "offset width in offset mode", "counts",
     nullptr, [](SimState& s) -> double& { return s.OFS; }},
    {4, "KF", "force per ampere of control current", "mN/A",
     nullptr, [](SimState& s) -> double& { return s.KF; }},
    {5, "RES", "displacement per encoder count", "mm/count",
     nullptr, [](SimState& s) -> double& { return s.RES; }},
    {6, "MASS", "moving mass", "kg",
     nullptr, [](SimState& s) -> double& { return s.MASS; }},
    {7, "FR", "Coulomb friction force", "mN",
     nullptr, [](SimState& s) -> double& { return s.FR; }},
    {8, "KP", "proportional gain", "A/mm",
     nullptr, [](SimState& s) -> double& { return s.KP; }},
    {9, "KD", "derivative gain", "A/(mm/s)",
     nullptr, [](SimState& s) -> double& { return s.KD; }},
    {10, "I0", "constant term of the control current", "A",
     nullptr, [](SimState& s) -> double& { return s.I0; }},
    {11, "Y[0]", "initial displacement", "mm",
     nullptr, [](SimState& s) -> double& { return s.Y[0]; }},
    {12, "Y[1]", "initial velocity", "mm/s",
     nullptr, [](SimState& s) -> double& { return s.Y[1]; }},
    {13, "DT", "integration step = control period", "s",
     nullptr, [](SimState& s) -> double& { return s.DT; }},
    {14, "NSTEP", "number of control periods", "periods",
     [](SimState& s) -> std::int32_t& { return s.NSTEP; }, nullptr},
    {15, "NOUT", "output interval: a row every NOUT periods", "periods",
     [](SimState& s) -> std::int32_t& { return s.NOUT; }, nullptr},
}};
// clang-format on

// The rows hold lines 2 to 15 in order (and each exactly one field: tested,
// as not every compiler evaluates function pointers when compiling).
static_assert([] {
  for (int k = 0; k < kValueRows; ++k)
    if (kParamRows[static_cast<std::size_t>(k)].line != k + 2) return false;
  return true;
}());

// The row of the field `name`, compared without regard to case ("kp",
// "y[0]", and "Y0" or "y1" for the displacement and velocity); null when
// no row has that name.
const ParamRow* find_param(std::string_view name) noexcept;

// The position of a row in kParamRows (and of its cell in ValueCells).
constexpr int row_index(const ParamRow& row) { return row.line - 2; }

// The row of a field known by name, for code that names one: the name is
// checked when compiling.
consteval const ParamRow& param(std::string_view name) {
  for (const ParamRow& r : kParamRows)
    if (r.name == name) return r;
  throw "no parameter row of that name";
}

// The value of a row's field in `s`, as text: an integer, or the shortest
// text that reads back as the same double.
std::string value_text(const ParamRow& row, const SimState& s);

// The units of the table in a sentence, for a newcomer: the model takes
// time in s, displacement in mm and current in A, and divides force by
// MASS to get mm/s^2, so any force and mass units whose quotient is mm/s^2
// work.
inline constexpr std::string_view kUnits =
    "time in s, displacement in mm, current in A; with MASS in kg, KF is in mN/A and FR in mN (1 mN/kg = "
    "1 mm/s^2); MASS in t with KF in N/A and FR in N, or in g with uN/A and uN, works as well";

}  // namespace servosim
