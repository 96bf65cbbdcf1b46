// The library's run side by side with a straightforward port of it
// (reference_port.cpp), on the same parameter table, in one process:
// both must write the same bytes; the bench prints how much faster the
// library is, what one number costs to format, and the peak memory of a
// short and a long run.
//
//   servosim_bench           the full measurement (about half a minute)
//   servosim_bench --smoke   small sizes, one repetition: checks the bytes
//
// Exit status 1 when the two results tables differ or the long run needs
// more memory than the short one plus 1 MiB; the speed figures are reported
// against their targets but never fail the program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "params/params.h"
#include "reference_port.h"
#include "io/format.h"
#include "run/run.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Workload {
  const char* name;
  int nstep;
  int nout;
  int repetitions;
  double target;  // speed-up aimed at
};

// A 1 mm step response: 1 um encoder, 1 kHz control, PD gains, friction
// 10% of the peak drive and a small bias current.
std::string table_text(int nstep, int nout) {
  const char* const rows[14][2] = {
      {"MODE", "0"},   {"OFS", "0"},  {"KF", "1000"},    {"RES", "0.001"}, {"MASS", "1"},
      {"FR", "100"},   {"KP", "2"},   {"KD", "0.05"},    {"I0", "0.05"},   {"Y[0]", "1"},
      {"Y[1]", "0"},   {"DT", "0.001"}, {"NSTEP", nullptr}, {"NOUT", nullptr}};
  std::string text = "servosim benchmark table\r\n";
  for (int k = 0; k < 14; ++k) {
    std::string value = rows[k][1] != nullptr ? rows[k][1] : std::to_string(k == 12 ? nstep : nout);
    text += std::string(rows[k][0]) + "\tvalue\t" + value + "\r\n";
  }
  return text;
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

// Times both on one table, alternating, and compares their results tables.
bool compare(const Workload& w, const fs::path& work) {
  const fs::path lib_dir = work / "library";
  const fs::path ref_dir = work / "reference";
  fs::create_directories(lib_dir);
  fs::create_directories(ref_dir);
  write_file(lib_dir / servosim::kParamFileName, table_text(w.nstep, w.nout));
  const fs::path table = lib_dir / servosim::kParamFileName;
  const fs::path ref_results = ref_dir / servosim::kResultsFileName;

  std::vector<double> lib_times, ref_times;
  bool ok = library_run(lib_dir) && reference_run(table, ref_results);  // warm-up
  for (int r = 0; r < w.repetitions && ok; ++r) {
    lib_times.push_back(seconds_of([&] { ok = library_run(lib_dir) && ok; }));
    ref_times.push_back(seconds_of([&] { ok = reference_run(table, ref_results) && ok; }));
  }
  if (!ok) {
    std::printf("%-14s a run failed\n", w.name);
    return false;
  }
  const std::string lib_bytes = read_file(lib_dir / servosim::kResultsFileName);
  const bool same = lib_bytes == read_file(ref_results);
  const double lib = median(lib_times), ref = median(ref_times);
  const double speedup = ref / lib;
  const bool target_met = speedup >= w.target;
  std::printf("%-14s %9d periods, a row every %7d: library %8.2f ms, reference %8.2f ms, "
              "%5.1fx (target %.0fx%s); %zu bytes, %s\n",
              w.name, w.nstep, w.nout, lib * 1e3, ref * 1e3, speedup, w.target,
              target_met ? ", met" : ", MISSED", lib_bytes.size(),
              same ? "identical" : "DIFFERENT");
  return same;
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
  return median(times) * 1e9 / static_cast<double>(values.size());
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
  std::printf("one number    snprintf(\"%%f\") %6.1f ns, std::to_chars(fixed, 6) %6.1f ns, "
              "format_fixed6 %6.1f ns (%.1fx faster than snprintf)\n",
              with_snprintf, with_to_chars, with_fixed6, with_snprintf / with_fixed6);
}

// Peak resident memory, in KiB, of a fresh process running the library in
// `dir`. The child reads its own high-water mark (VmHWM: the peak of this
// program image only, unlike getrusage, which also counts the parent's
// pages before exec) and leaves it in dir/peak-kib.
long peak_kib_of_run(const char* self, const fs::path& dir) {
  const std::string dir_text = dir.string();
  char* const argv[] = {const_cast<char*>(self), const_cast<char*>("--run-in"),
                        const_cast<char*>(dir_text.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::atol(read_file(dir / "peak-kib").c_str());
}

// The child's side: one library run, then its peak memory.
int run_and_report_peak(const fs::path& dir) {
  if (!library_run(dir)) return 1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      write_file(dir / "peak-kib", std::to_string(std::atol(line.c_str() + 6)));
      return 0;
    }
  }
  return 1;
}

bool memory_use(const char* self, const fs::path& work, bool smoke) {
  const int short_run = 2000, long_run = smoke ? 20000 : 2000000;
  long kib[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const fs::path dir = work / (k == 0 ? "short" : "long");
    fs::create_directories(dir);
    write_file(dir / servosim::kParamFileName, table_text(k == 0 ? short_run : long_run, 1));
    kib[k] = peak_kib_of_run(self, dir);
  }
  const long growth = kib[1] - kib[0];
  const bool within = kib[0] > 0 && kib[1] > 0 && growth <= 1024;
  std::printf("peak memory   %d periods %ld KiB, %d periods %ld KiB (a row every period): "
              "%+ld KiB, %s\n",
              short_run, kib[0], long_run, kib[1], growth,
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

  const Workload workloads[] = {
      smoke ? Workload{"output-heavy", 4000, 1, 1, 8} : Workload{"output-heavy", 400000, 1, 5, 8},
      smoke ? Workload{"compute-heavy", 50000, 10000, 1, 2}
            : Workload{"compute-heavy", 5000000, 1000000, 5, 2}};
  bool ok = true;
  for (const Workload& w : workloads) ok = compare(w, work / w.name) && ok;
  formatting_costs(smoke);
  const char* self = fs::exists("/proc/self/exe") ? "/proc/self/exe" : argv[0];
  ok = memory_use(self, work, smoke) && ok;

  fs::remove_all(work);
  return ok ? 0 : 1;
}
