// Which periods get a results row, and so how many rows a run writes.
#pragma once

#include <cstdint>

namespace servosim {

// A row is written before each period whose index is a multiple of |NOUT|
// and once more after the last period. With NOUT 0 (the only multiple of 0
// is 0) just the first period gets one. In 64 bits for NOUT = INT32_MIN.
constexpr std::int64_t periods_per_row(std::int32_t nout) {
  if (nout == 0) return INT64_MAX;
  return nout < 0 ? -std::int64_t{nout} : std::int64_t{nout};
}

// Number of rows a run with these settings writes: the rows before the
// periods 0, k, 2k, ... below NSTEP, and the final row.
constexpr std::int64_t rows_for(std::int32_t nstep, std::int32_t nout) {
  if (nstep <= 0) return 1;
  return (std::int64_t{nstep} - 1) / periods_per_row(nout) + 2;
}

}  // namespace servosim
