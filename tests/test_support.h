// Helpers for tests that work with files in a scratch folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/sim_state.h"
#include "params/param_rows.h"

namespace servosim::testing {

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the current working directory for the object's lifetime.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir);
  ~CurrentDir();
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

std::string read_bytes(const std::filesystem::path& file);

// The temporary files of writers of `file` beside it ("<name>.<id>.tmp").
std::vector<std::filesystem::path> temporaries_of(const std::filesystem::path& file);

// Whether process `pid` is writing `file`: a temporary file of it is there,
// or the process holds an unnamed file open in its folder (Linux).
bool writing(int pid, const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// A parameter table with the given value cells for lines 2 to 15, a title
// line first, LF line ends. Each line is "<field>\t<meaning>\t<value>".
std::string make_table(const std::string (&values)[kValueRows], const char* eol = "\n");

// FNV-1a, 64 bits: a compact fingerprint for pinning long outputs.
unsigned long long fnv1a(const std::string& bytes);

// The 41 bytes of a results table's header line, CR LF included.
extern const std::string kHeaderBytes;

// The lines of `text`, each without its line end (LF, or CR LF).
std::vector<std::string> lines_of(const std::string& text);

// The lines of a results table, each without its CR LF; fails the test if
// any line ends otherwise.
std::vector<std::string> crlf_lines(const std::string& table);

// A realistic loop: a 1 mm step response with a 1 um encoder at 1 kHz, PD
// gains, friction 10% of the peak drive and a small bias current; 2000
// periods, a row every 10. As a parameter table (CR LF line ends) and as
// the block it fills.
extern const std::string kRealisticTable;
SimState realistic_state();

// A sweep's results as `servosim sweep` writes them, CR LF after every
// line: the header (case, `fields`, the 13 loop metrics), then a line per
// row, numbered from 0: the row's field values, then the metrics, every
// one 1 but settle_s as the row gives it (empty: never); a row with
// settle_s "not finite" has every metric empty but finite 0 and
// nonfinite_s 0.001.
struct SweepRow {
  std::vector<std::string> values;
  std::string settle_s;
};
extern const std::string kMetricNames;  // "final_mm,...,nonfinite_s"
std::string sweep_results(const std::vector<std::string>& fields, const std::vector<SweepRow>& rows);

// A private copy of a shared library, in a scratch folder of its own,
// loaded on its own (dlopen), so that its state block starts zero-filled
// as in a freshly started host; unloaded and removed when the object goes.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::filesystem::path& library);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  void main2_2() const { main2_2_(); }

 private:
  ScratchDir dir_;
  void* handle_ = nullptr;
  void (*main2_2_)() = nullptr;
};

}  // namespace servosim::testing
