// One simulation run: read the parameter table, step the axis through NSTEP
// control periods and write the results table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/sim_state.h"
#include "io/status.h"
#include "params/params.h"

namespace servosim {

inline constexpr const char* kResultsFileName = "OUT_M.xls";

// The header line of the results table: the column titles in code page 932
// (Shift_JIS), time (s), displacement (mm), control current (A) and
// velocity (mm/s), tab-separated, with its CR LF.
inline constexpr char kResultsHeader[] =
    "\x8E\x9E\x8A\xD4(s)\t\x95\xCF\x88\xCA(mm)\t\x90\xA7\x8C\xE4\x93\x64\x97\xAC(A)\t"
    "\x91\xAC\x93x(mm/s)\r\n";
inline constexpr std::size_t kResultsHeaderSize = sizeof kResultsHeader - 1;

// Where the results table goes. write() returns false on failure, after
// which the run writes nothing more.
class ResultsSink {
 public:
  virtual bool write(const char* data, std::size_t size) = 0;

 protected:
  ~ResultsSink() = default;
};

// Told how far a long run has come, every kProgressPeriods periods; returns
// false to stop the run there. run_in also shows it the table once read,
// before the first period: returning false there declines the run.
class RunObserver {
 public:
  virtual bool periods_done(std::int32_t done, std::int32_t total) = 0;
  virtual bool table_read(const ParamTable&) { return true; }
  // Once the results table is written whole, before it takes its name:
  // false stops the run there, with no table.
  virtual bool finishing() { return true; }

 protected:
  ~RunObserver() = default;
};

inline constexpr std::int32_t kProgressPeriods = 1 << 16;

// Runs the simulation on the values already in `s` and streams the whole
// results table to `out`: the header, a row every NOUT periods and the
// final row. Sets T and CNT0 to 0 first. Returns false as soon as the sink
// fails or the observer asks to stop; the run stops there.
bool simulate(SimState& s, ResultsSink& out, RunObserver* observer = nullptr);

// The size of the pieces simulate hands its sink (all but the last) for a
// run of `nstep` periods with a row every `nout`: 64 KiB, or 512 KiB for a
// table of at least that many bytes at its shortest rows, which a file
// takes in fewer, larger blocks of the system's page cache.
std::size_t results_piece_size(std::int32_t nstep, std::int32_t nout);

// What a run does first: removes `results`, the results table of an earlier
// call. A device or FIFO of that name stays (it is written to directly);
// one that may not be written stays and the status says why
// (output_create); one that may be written but not removed (a sticky folder
// such as /tmp, a folder that may not be written) is emptied, so that no
// host takes it for a complete table, and the status is output_replace.
Status remove_earlier_results(const std::filesystem::path& results);

// The whole run in folder `dir` (empty for the current directory): reads
// dir/IN_FM.txt into `s`, then writes dir/OUT_M.xls. Afterwards
// dir/OUT_M.xls exists if and only if the run succeeded, and then it is
// complete (unless a call beside it in the folder has written one since):
// one left by an earlier run goes before the table is read, unless it may
// not be written, in which case the run fails and changes nothing (or may
// be written but not removed: then it is emptied and the run fails); the
// new one is written under a temporary name of its own and takes its name
// only when whole. A device or FIFO named OUT_M.xls is written to directly.
// When the table cannot be read `s` is left as it was. The status names the
// file and the reason of a failure. `read`, when given, receives what the
// table held (once it was read). An observer that declines the table
// (table_read) gets Status::Code::declined and no results table, as for
// any failure.
Status run_in(SimState& s, const std::filesystem::path& dir, RunObserver* observer = nullptr,
              ParamTable* read = nullptr);

}  // namespace servosim
