// The library's run side by side with a straightforward port of it
// (reference_port.cpp), on the same parameter tables, in one process:
// both must write the same bytes; the bench prints the time per period of
// each and how much faster the library is on nine kinds of loop (one that
// settles, one that hunts between two counts, oscillations that decay or
// grow, friction chatter, limit cycles short and long), with how the
// period loop ran each (memo hits, direct and plain periods) and how many
// of its keys were distinct; then calls of 1 000 periods (the periods
// alone, and whole calls in /dev/shm), runs with a row every period, what
// hooks with no rows cost the period loop, what one number costs to format
// beside a memcpy of its text, and the peak memory of short and long runs,
// with a row every period and with a loop whose keys never repeat.
//
//   servosim_bench           the full measurement (about half a minute)
//   servosim_bench --smoke   small sizes, one repetition: checks the bytes
//
// Times are the minimum over runs that alternate between the two sides,
// as other work on the machine only ever adds time.
//
// Exit status 1 when two results tables differ or a long run needs more
// memory than its short one plus 1 MiB; the speed figures are reported
// against their targets but never fail the program.
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "params/params.h"
#include "reference_port.h"
#include "io/format.h"
#include "params/param_rows.h"
#include "run/period_loop.h"
#include "run/run.h"
#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

using namespace servosim::bench;

// The values of lines 2 to 13 of a parameter table (MODE to DT); NSTEP and
// NOUT come from the workload.
struct Loop {
  const char* name;
  const char* what;
  const char* values[12];
};

// A 1 mm step response that settles: 1 um encoder, 1 kHz control, PD
// gains, friction 10% of the peak drive and a small bias current. After
// its transient the count stays put and the velocity chatters through
// some 1 400 values.
const Loop kSettled = {"settled", "step response that settles",
                       {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001"}};
// Offset mode against heavy friction: the axis hunts between counts 0 and
// 1, the count changing in 38% of the periods, through some 50 keys.
const Loop kHunting = {"hunting", "offset mode hunting between two counts",
                       {"1", "50", "1000", "0.001", "1", "150", "4", "0.02", "0", "0.1", "0", "0.0005"}};
// A heavy axis on a fine encoder with little damping: a 0.1 Hz oscillation
// of 2 mm that decays to 0.7 mm over the run; the count changes in 91% of
// the periods (by up to 6 counts) and no key ever repeats.
const Loop kOscillating = {"oscillating", "lightly damped oscillation",
                           {"0", "0", "1000", "0.0001", "100", "0.001", "0.04", "0.0001", "0", "2", "0",
                            "0.0005"}};
// The same axis undamped and without friction: held over each period, the
// proportional current lets the oscillation grow (2 to 2.27 mm over 5 M
// periods), and no key ever repeats.
const Loop kGrowing = {"growing", "undamped frictionless oscillation that grows",
                       {"0", "0", "1000", "0.0001", "100", "0", "0.04", "0", "0", "2", "0", "0.0005"}};
// A stiffer one on a 10 nm encoder: it grows from 1 to 7 mm, the count
// moving by thousands a period, beyond the held derivative terms.
const Loop kGrowingFine = {"growing-fine", "undamped oscillation that grows, on a 10 nm encoder",
                           {"0", "0", "1000", "0.00001", "10", "0", "0.4", "0", "0", "1", "0", "0.0002"}};
// Offset mode against friction with the stage velocities of both signs in
// most steps: no key repeats, the step is rk4_step's.
const Loop kChatter = {"chatter", "friction chatter that never repeats a key",
                       {"1", "100", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001"}};
// examples/limit-cycle: offset mode on a coarse encoder hunts in a cycle
// of 76 periods.
const Loop kLimitCycle = {"limit-cycle", "offset-mode limit cycle on a coarse encoder",
                          {"1", "100", "1000", "0.02", "1", "100", "2", "0.02", "0", "0.2", "0", "0.0005"}};
// The same on a 1 um encoder with a wide offset: a cycle of 46 periods in
// which the count jumps by up to a few hundred.
const Loop kCycleJumps = {"cycle-jumps", "limit cycle whose count jumps",
                          {"1", "4000", "1000", "0.001", "1", "100", "2", "0.02", "0", "0.2", "0", "0.0005"}};
// A cycle of 924 periods on a 2 um encoder.
const Loop kLongCycle = {"long-cycle", "limit cycle of 924 periods",
                         {"1", "300", "1000", "0.002", "1", "100", "2", "0.04", "0", "0.2", "0", "0.0005"}};

struct Workload {
  const char* name;
  const Loop* loop;
  int nstep;
  int nout;
  int repetitions;
  double target;  // speed-up aimed at
};

std::string table_text(const Loop& loop, int nstep, int nout) {
  std::string text = std::string("servosim benchmark table: ") + loop.what + "\r\n";
  for (int k = 0; k < 14; ++k) {
    const std::string value = k < 12 ? loop.values[k] : std::to_string(k == 12 ? nstep : nout);
    text += std::string(servosim::kParamRows[static_cast<std::size_t>(k)].name) + "\tvalue\t" + value + "\r\n";
  }
  return text;
}

// One library run in `dir`, exactly what main2_2 does there.
bool library_run(const fs::path& dir) {
  servosim::SimState s{};
  return static_cast<bool>(servosim::run_in(s, dir));
}

// The port reads the same table, then runs on its global block.
bool reference_run(const fs::path& table, const fs::path& results) {
  reference::G = servosim::SimState{};
  return static_cast<bool>(servosim::read_params(reference::G, table)) && reference::run(results);
}

// The library's loop and writer with the port's own file handling: the
// table read, the rows written through an unbuffered stream to the file
// itself, truncated and closed, with no temporary file and no rename.
class StreamSink final : public servosim::ResultsSink {
 public:
  explicit StreamSink(std::FILE* f) : f_(f) {}
  bool write(const char* data, std::size_t size) override { return std::fwrite(data, 1, size, f_) == size; }

 private:
  std::FILE* f_;
};

bool library_run_unflushed(const fs::path& table, const fs::path& results) {
  servosim::SimState s{};
  if (!servosim::read_params(s, table)) return false;
  std::FILE* f = std::fopen(results.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  StreamSink sink(f);
  const bool ok = servosim::simulate(s, sink);
  return std::fclose(f) == 0 && ok;
}

// The figures of one workload: ns a period of the whole call of each side
// (and of the library's loop and writer with the port's file handling),
// and whether the results tables agree.
struct Timing {
  bool ok = false, same = false;
  double lib = 0, ref = 0, unflushed = 0;
  std::size_t bytes = 0;
};

// Times both on one table, alternating, and compares their results tables.
Timing compare(const Workload& w, const fs::path& work) {
  const fs::path lib_dir = work / "library";
  const fs::path ref_dir = work / "reference";
  fs::create_directories(lib_dir);
  fs::create_directories(ref_dir);
  write_file(lib_dir / servosim::kParamFileName, table_text(*w.loop, w.nstep, w.nout));
  const fs::path table = lib_dir / servosim::kParamFileName;
  const fs::path ref_results = ref_dir / servosim::kResultsFileName;

  // Each timed run starts with no results table in its folder: truncating
  // the previous run's costs both sides the same, some 13 ms for 16 MB on
  // a virtual disk, and is no work of the run's own.
  const fs::path lib_results = lib_dir / servosim::kResultsFileName;
  const fs::path unflushed_results = ref_dir / "unflushed.xls";
  std::vector<double> lib_times, ref_times, unflushed_times;
  bool ok = library_run(lib_dir) && reference_run(table, ref_results);  // warm-up
  for (int r = 0; r < w.repetitions && ok; ++r) {
    fs::remove(lib_results);
    lib_times.push_back(seconds_of([&] { ok = library_run(lib_dir) && ok; }));
    fs::remove(ref_results);
    ref_times.push_back(seconds_of([&] { ok = reference_run(table, ref_results) && ok; }));
    fs::remove(unflushed_results);
    unflushed_times.push_back(seconds_of([&] { ok = library_run_unflushed(table, unflushed_results) && ok; }));
  }
  Timing t;
  t.ok = ok;
  if (!ok) return t;
  const std::string lib_bytes = read_file(lib_results);
  t.same = lib_bytes == read_file(ref_results) && lib_bytes == read_file(unflushed_results);
  t.bytes = lib_bytes.size();
  t.lib = minimum(lib_times) * 1e9 / w.nstep;
  t.ref = minimum(ref_times) * 1e9 / w.nstep;
  t.unflushed = minimum(unflushed_times) * 1e9 / w.nstep;
  return t;
}

const char* verdict(double speedup, double target, bool smoke) {
  if (target <= 0) return "";
  return smoke ? " (not judged)" : speedup >= target ? " met" : " MISSED";
}

// The block as a run starts it on a table.
servosim::SimState start_of(const Loop& loop, int nstep, const fs::path& work) {
  fs::create_directories(work);
  const fs::path table = work / servosim::kParamFileName;
  write_file(table, table_text(loop, nstep, 1));
  servosim::SimState start{};
  if (!servosim::read_params(start, table)) std::fprintf(stderr, "%s: the table is not read\n", loop.name);
  start.T = 0.0;
  start.CNT0 = 0.0;
  return start;
}

std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// How the period loop runs a table, and how many distinct keys (Y[1] at
// the start, CNT, CNT0) its periods have, counted by a 64-bit hash of
// each: as many distinct hashes as periods proves that no key repeats.
struct Profile {
  servosim::period_loop_detail::ModeCounts counts;
  std::int64_t distinct = 0;
};

Profile profile(const servosim::SimState& start) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(static_cast<std::size_t>(start.NSTEP));
  double y1 = start.Y[1], cnt0 = start.CNT0;
  servosim::PeriodLoop loop(start);
  loop.run(
      [&](const servosim::PeriodEnd& p) {
        using servosim::bits_of;
        hashes.push_back(mix(bits_of(y1) ^ mix(bits_of(p.CNT) ^ mix(bits_of(cnt0)))));
        y1 = p.Y1, cnt0 = p.CNT;
        return true;
      },
      start.NSTEP);
  std::sort(hashes.begin(), hashes.end());
  Profile result;
  result.counts = loop.counts();
  result.distinct = std::unique(hashes.begin(), hashes.end()) - hashes.begin();
  return result;
}

// Every loop kind: the whole call beside the port's, and how it ran.
bool loop_kinds(const Workload* workloads, std::size_t count, const fs::path& work, bool smoke) {
  std::printf("%-13s %9s %9s %9s %8s %-8s %9s %9s %9s %9s %11s\n", "loop", "periods", "library", "port",
              "speed-up", "(target)", "port's", "memo hits", "direct", "plain", "distinct");
  std::printf("%-13s %9s %9s %9s %8s %-8s %9s %9s %9s %9s %11s\n", "", "", "ns/period", "ns/period", "", "",
              "files", "", "", "", "keys");
  bool ok = true;
  for (std::size_t k = 0; k < count; ++k) {
    const Workload& w = workloads[k];
    const Timing t = compare(w, work / w.name);
    if (!t.ok || !t.same) {
      std::printf("%-13s %s\n", w.name, !t.ok ? "a run failed" : "results tables DIFFERENT");
      ok = false;
      continue;
    }
    const Profile p = profile(start_of(*w.loop, w.nstep, work / w.name / "profile"));
    const double n = w.nstep;
    char target[16] = "";
    if (w.target > 0) std::snprintf(target, sizeof target, "(%.0fx)", w.target);
    std::printf("%-13s %9d %9.2f %9.2f %7.1fx %-8s %8.1fx %8.1f%% %8.1f%% %8.1f%% %11lld%s%s\n", w.name, w.nstep,
                t.lib, t.ref, t.ref / t.lib, target, t.ref / t.unflushed,
                100.0 * static_cast<double>(p.counts.memo - p.counts.made) / n,
                100.0 * static_cast<double>(p.counts.direct) / n, 100.0 * static_cast<double>(p.counts.plain) / n,
                static_cast<long long>(p.distinct), p.distinct == w.nstep ? " (none repeats)" : "",
                verdict(t.ref / t.lib, w.target, smoke));
  }
  std::printf("(speed-up: the port's time over the library's, whole calls; \"port's files\": the speed-up of the "
              "library's loop and writer with the port's file handling; memo hits: periods replayed from a record)\n");
  return ok;
}

// Calls of `nstep` periods, one after the other in one process, as a host
// that calls main2_2 in a loop: the periods alone (run_periods against the
// port's own loop), and whole calls in a folder of /dev/shm.
bool small_calls(const Loop* const* loops, std::size_t count, int nstep, int calls, int rounds,
                 const fs::path& work, bool smoke) {
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") / work.filename() : work / "shm";
  std::printf("calls of %d periods, %d a round, best of %d rounds, us a call:\n", nstep, calls, rounds);
  std::printf("%-13s %9s %9s %8s %10s %9s %8s\n", "loop", "periods", "port", "speed-up", "whole call",
              "port", "speed-up");
  bool ok = true;
  volatile double sink = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Loop& loop = *loops[k];
    const fs::path dir = shm / loop.name;
    const servosim::SimState start = start_of(loop, nstep, dir);
    const fs::path table = dir / servosim::kParamFileName;
    const fs::path ref_results = dir / "port.xls";
    std::vector<double> lib, ref, lib_whole, ref_whole;
    for (int r = 0; r < rounds; ++r) {
      lib.push_back(seconds_of([&] {
        for (int c = 0; c < calls; ++c) {
          servosim::SimState s = start;
          servosim::run_periods(s);
          sink = sink + s.Y[0];
        }
      }));
      ref.push_back(seconds_of([&] {
        for (int c = 0; c < calls; ++c) {
          reference::G = start;
          reference::periods();
          sink = sink + reference::G.Y[0];
        }
      }));
      lib_whole.push_back(seconds_of([&] {
        for (int c = 0; c < calls; ++c) ok = library_run(dir) && ok;
      }));
      ref_whole.push_back(seconds_of([&] {
        for (int c = 0; c < calls; ++c) ok = reference_run(table, ref_results) && ok;
      }));
    }
    ok = ok && read_file(dir / servosim::kResultsFileName) == read_file(ref_results);
    const double us = 1e6 / calls;
    const double a = minimum(lib) * us, b = minimum(ref) * us, c = minimum(lib_whole) * us,
                 d = minimum(ref_whole) * us;
    std::printf("%-13s %9.2f %9.2f %7.1fx%s %10.2f %9.2f %7.1fx\n", loop.name, a, b, b / a,
                verdict(b / a, 3, smoke), c, d, d / c);
  }
  fs::remove_all(shm);
  if (!ok) std::printf("small calls: a run failed or the results tables DIFFER\n");
  return ok;
}

// What the whole call does with files, without the run: the earlier table
// removed, the table read, a temporary file of its own written in the
// pieces the library writes for it (results_piece_size) and renamed.
bool library_files_only(const fs::path& dir, const std::string& bytes) {
  const fs::path results = dir / servosim::kResultsFileName;
  servosim::SimState s{};
  if (!servosim::remove_earlier_results(results) || !servosim::read_params(s, dir / servosim::kParamFileName))
    return false;
  servosim::WholeFile f;
  if (f.open(results, {servosim::Durability::atomic, false}) != 0) return false;
  const std::size_t piece = servosim::results_piece_size(s.NSTEP, s.NOUT);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (std::fwrite(bytes.data() + at, 1, n, f.stream()) != n) return false;
  }
  return f.commit() == 0;
}

// The port's, without the run: the table read, the file opened "w" (an
// earlier one truncated), every row put through the stream, closed.
bool port_files_only(const fs::path& table, const fs::path& results, const std::vector<std::string>& lines) {
  servosim::SimState s{};
  if (!servosim::read_params(s, table)) return false;
  std::FILE* f = std::fopen(results.c_str(), "wb");
  if (f == nullptr) return false;
  for (const std::string& line : lines) std::fputs(line.c_str(), f);
  return std::fclose(f) == 0;
}

// The file system of `dir`, for the record: the figures below are meant for
// a disk, not a memory file system.
const char* file_system_of(const fs::path& dir) {
  struct statfs st;
  if (statfs(dir.c_str(), &st) != 0) return "unknown";
  return st.f_type == 0x01021994 ? "tmpfs, NOT a disk" : "a disk";
}

// A host calling main2_2 in a loop: a short run (1 000 periods, 11 rows)
// 200 times in one process, in one folder, against the port called the
// same way; per call, the minimum over rounds.
bool per_call(const fs::path& work, bool smoke) {
  const fs::path lib_dir = work / "library", ref_dir = work / "reference";
  fs::create_directories(lib_dir);
  fs::create_directories(ref_dir);
  const fs::path table = lib_dir / servosim::kParamFileName, ref_results = ref_dir / servosim::kResultsFileName;
  write_file(table, table_text(kSettled, 1000, 100));
  const int calls = smoke ? 20 : 200, rounds = smoke ? 1 : 9;
  std::vector<double> lib_times, ref_times;
  bool ok = library_run(lib_dir) && reference_run(table, ref_results);
  for (int r = 0; r < rounds && ok; ++r) {
    lib_times.push_back(seconds_of([&] {
      for (int k = 0; k < calls; ++k) ok = library_run(lib_dir) && ok;
    }) / calls);
    ref_times.push_back(seconds_of([&] {
      for (int k = 0; k < calls; ++k) ok = reference_run(table, ref_results) && ok;
    }) / calls);
  }
  const bool same = ok && read_file(lib_dir / servosim::kResultsFileName) == read_file(ref_results);
  if (!ok) {
    std::printf("per call      a run failed\n");
    return false;
  }
  const double lib = minimum(lib_times) * 1e6, ref = minimum(ref_times) * 1e6;
  std::printf("per call      1000 periods, 11 rows, %d calls in one folder on %s: library %6.1f us/call, "
              "port %6.1f us/call, %4.1fx (target 2x%s); %s\n",
              calls, file_system_of(work), lib, ref, ref / lib,
              smoke ? ", not judged at smoke sizes" : ref / lib >= 2.0 ? ", met" : ", MISSED",
              same ? "identical" : "DIFFERENT");
  return same;
}

// The output-heavy run's file handling alone, beside its whole call: the
// same bytes written the library's way and the port's.
void file_handling(const fs::path& work, int nstep, int repetitions) {
  const fs::path lib_dir = work / "library", ref_dir = work / "reference";
  const fs::path table = lib_dir / servosim::kParamFileName;
  const std::string bytes = read_file(lib_dir / servosim::kResultsFileName);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    lines.push_back(bytes.substr(at, end - at + 1));
    at = end + 1;
  }
  const fs::path ref_results = ref_dir / "files-only.xls";
  std::vector<double> lib_times, ref_times;
  bool ok = true;
  for (int r = 0; r < repetitions && ok; ++r) {
    lib_times.push_back(seconds_of([&] { ok = library_files_only(lib_dir, bytes) && ok; }));
    fs::remove(ref_results);
    ref_times.push_back(seconds_of([&] { ok = port_files_only(table, ref_results, lines) && ok; }));
  }
  if (!ok) {
    std::printf("%-13s the file handling alone failed\n", "");
    return;
  }
  std::printf("%-13s %8s the file handling alone (%zu bytes on %s): library %6.2f ns/period, port %6.2f ns/period\n",
              "", "", bytes.size(), file_system_of(work), minimum(lib_times) * 1e9 / nstep,
              minimum(ref_times) * 1e9 / nstep);
}

// Stand-ins for hooks that compute figures of a loop inside the period
// loop, with no rows: the last period that ends outside a band of 0.05 mm
// around the target (as a settling time would be found), and two running
// figures, updated every period.
struct BandHook {
  std::int32_t last_outside = -1;
  bool operator()(const servosim::PeriodEnd& p) {
    if (std::fabs(p.Y0) > 0.05) last_outside = p.index;
    return true;
  }
};
struct FiguresHook {
  double largest = 0.0, sum_ic2 = 0.0;
  bool operator()(const servosim::PeriodEnd& p) {
    largest = std::max(largest, std::fabs(p.Y0));
    sum_ic2 += p.IC * p.IC;
    return true;
  }
};

volatile double hook_results;  // used, so that no hook is optimised away

// The period loop alone, on the block as a run starts it, in nanoseconds a
// period.
template <class Hook>
double loop_nanoseconds(const servosim::SimState& start, Hook& hook) {
  servosim::SimState s = start;
  return seconds_of([&] { servosim::run_periods(s, hook); }) * 1e9 / start.NSTEP;
}

// The period loop with hooks and no rows against the loop with no hook.
void hook_cost(const Loop& loop, int nstep, int repetitions, const fs::path& work) {
  fs::create_directories(work);
  const fs::path table = work / servosim::kParamFileName;
  write_file(table, table_text(loop, nstep, 1));
  servosim::SimState start{};
  if (!servosim::read_params(start, table)) return;
  start.T = 0.0;
  start.CNT0 = 0.0;
  std::vector<double> none_times, band_times, figures_times;
  for (int r = 0; r < repetitions; ++r) {
    servosim::NoPeriodHook none;
    none_times.push_back(loop_nanoseconds(start, none));
    BandHook band;
    band_times.push_back(loop_nanoseconds(start, band));
    FiguresHook figures;
    figures_times.push_back(loop_nanoseconds(start, figures));
    hook_results = band.last_outside + figures.largest + figures.sum_ic2;
  }
  const double none = minimum(none_times), band = minimum(band_times), figures = minimum(figures_times);
  std::printf("hook, no rows %-12s no hook %6.2f ns/period; last period outside a band %6.2f (%+.0f%%); "
              "two figures %6.2f (%+.0f%%)\n",
              loop.name, none, band, (band / none - 1.0) * 100.0, figures, (figures / none - 1.0) * 100.0);
}

// Values like those of the results rows: a running time, displacements,
// currents and velocities of both signs.
std::vector<double> row_like_values(std::size_t count) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> displacement(-2.0, 2.0), current(-100.0, 100.0),
      velocity(-50.0, 50.0);
  std::vector<double> values;
  double t = 0.0;
  while (values.size() < count) {
    t = t + 0.001;
    values.push_back(t);
    values.push_back(displacement(random));
    values.push_back(current(random));
    values.push_back(velocity(random));
  }
  return values;
}

template <class Format>
double nanoseconds_per_number(const std::vector<double>& values, int repetitions, Format format) {
  std::vector<double> times;
  std::size_t total = 0;  // used, so that no call is optimised away
  for (int r = 0; r < repetitions; ++r) {
    times.push_back(seconds_of([&] {
      char text[400];
      for (double v : values) total += static_cast<std::size_t>(format(v, text) - text);
    }));
  }
  if (total == 0) std::puts("");
  return minimum(times) * 1e9 / static_cast<double>(values.size());
}

void formatting_costs(bool smoke) {
  const std::vector<double> values = row_like_values(smoke ? 4096 : 65536);
  const int repetitions = smoke ? 1 : 7;
  const double with_snprintf = nanoseconds_per_number(values, repetitions, [](double v, char* out) {
    return out + std::snprintf(out, 400, "%f", v);
  });
  const double with_to_chars = nanoseconds_per_number(values, repetitions, [](double v, char* out) {
    return std::to_chars(out, out + 400, v, std::chars_format::fixed, 6).ptr;
  });
  const double with_fixed6 = nanoseconds_per_number(values, repetitions, [](double v, char* out) {
    return servosim::format_fixed6(v, out);
  });
  // The floor: each number's text, made beforehand, copied with memcpy.
  std::string texts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (double v : values) {
    char text[servosim::kFixed6MaxChars];
    const std::size_t size = static_cast<std::size_t>(servosim::format_fixed6(v, text) - text);
    spans.emplace_back(texts.size(), size);
    texts.append(text, size);
  }
  std::vector<double> copy_times;
  std::size_t copied = 0;
  for (int r = 0; r < repetitions; ++r) {
    copy_times.push_back(seconds_of([&] {
      char out[400];
      for (const auto& [offset, size] : spans) {
        std::memcpy(out, texts.data() + offset, size);
        copied += static_cast<std::size_t>(out[size - 1]);
      }
    }));
  }
  if (copied == 0) std::puts("");
  const double with_memcpy = minimum(copy_times) * 1e9 / static_cast<double>(values.size());
  std::printf("one number    snprintf(\"%%f\") %6.1f ns, std::to_chars(fixed, 6) %6.1f ns, "
              "format_fixed6 %6.1f ns (%.1fx faster than snprintf); memcpy of its %.1f bytes %5.1f ns\n",
              with_snprintf, with_to_chars, with_fixed6, with_snprintf / with_fixed6,
              static_cast<double>(texts.size()) / static_cast<double>(values.size()), with_memcpy);
}

// The child's side of memory_use: one library run, then its peak memory.
int run_and_report_peak(const fs::path& dir) {
  if (!library_run(dir)) return 1;
  return report_peak(dir);
}

// The peak memory of a long run against that of a short one of the same
// loop: the difference must stay within 1 MiB.
bool memory_use(const char* self, const fs::path& work, const Loop& loop, int long_run, int nout) {
  const int short_run = 2000;
  long kib[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const fs::path dir = work / (std::string(loop.name) + (k == 0 ? "-short" : "-long"));
    fs::create_directories(dir);
    write_file(dir / servosim::kParamFileName, table_text(loop, k == 0 ? short_run : long_run, nout));
    kib[k] = peak_kib_of_child(self, {"--run-in", dir.string()}, dir);
  }
  const long growth = kib[1] - kib[0];
  const bool within = kib[0] > 0 && kib[1] > 0 && growth <= 1024;
  std::printf("peak memory   %-11s %d periods %ld KiB, %d periods %ld KiB (%s): %+ld KiB, %s\n",
              loop.name, short_run, kib[0], long_run, kib[1],
              nout == 1 ? "a row every period" : "few rows", growth,
              within ? "within 1 MiB" : "MORE than 1 MiB apart");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--run-in") == 0) return run_and_report_peak(argv[2]);
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 1 && !smoke) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }

  const fs::path work = fs::temp_directory_path() / ("servosim-bench-" + std::to_string(getpid()));
  fs::create_directories(work);

  const int nstep = smoke ? 200000 : 5000000;
  const int repetitions = smoke ? 1 : 5;
  const Workload kinds[] = {{"settled", &kSettled, nstep, 1000000, repetitions, 10},
                            {"hunting", &kHunting, nstep, 1000000, repetitions, 10},
                            {"oscillating", &kOscillating, nstep, 1000000, repetitions, 2},
                            {"growing", &kGrowing, nstep, 1000000, repetitions, 3},
                            {"growing-fine", &kGrowingFine, nstep, 1000000, repetitions, 3},
                            {"chatter", &kChatter, smoke ? 20000 : 1000000, 1000000, repetitions, 0},
                            {"limit-cycle", &kLimitCycle, nstep, 1000000, repetitions, 10},
                            {"cycle-jumps", &kCycleJumps, nstep, 1000000, repetitions, 10},
                            {"long-cycle", &kLongCycle, nstep, 1000000, repetitions, 10}};
  bool ok = per_call(work / "per-call", smoke);
  ok = loop_kinds(kinds, std::size(kinds), work, smoke) && ok;

  const Loop* small[] = {&kOscillating, &kGrowing, &kSettled, &kHunting, &kLimitCycle, &kLongCycle, &kChatter};
  ok = small_calls(small, std::size(small), 1000, smoke ? 20 : 500, smoke ? 1 : 7, work, smoke) && ok;

  const Workload heavy[] = {{"settled", &kSettled, smoke ? 4000 : 400000, 1, repetitions, 15},
                            {"hunting", &kHunting, smoke ? 4000 : 400000, 1, repetitions, 15}};
  for (const Workload& w : heavy) {
    const Timing t = compare(w, work / ("rows-" + std::string(w.name)));
    ok = ok && t.ok && t.same;
    std::printf("a row every period, %-11s %d periods: library %6.2f ns/period, port %7.2f ns/period, %5.1fx "
                "(target %.0fx%s); with the port's file handling %6.2f ns/period, %5.1fx; %zu bytes, %s\n",
                w.name, w.nstep, t.lib, t.ref, t.ref / t.lib, w.target, verdict(t.ref / t.lib, w.target, smoke),
                t.unflushed, t.ref / t.unflushed, t.bytes, t.same ? "identical" : "DIFFERENT");
    file_handling(work / ("rows-" + std::string(w.name)), w.nstep, w.repetitions);
  }
  for (const Loop* loop : {&kSettled, &kHunting, &kOscillating})
    hook_cost(*loop, nstep, smoke ? 1 : 7, work / "hook");
  formatting_costs(smoke);
  const char* self = fs::exists("/proc/self/exe") ? "/proc/self/exe" : argv[0];
  const int long_run = smoke ? 20000 : 2000000;
  ok = memory_use(self, work, kSettled, long_run, 1) && ok;
  ok = memory_use(self, work, kOscillating, long_run, 1000000) && ok;

  fs::remove_all(work);
  return ok ? 0 : 1;
}
