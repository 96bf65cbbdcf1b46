/*
 * Gives tests their scratch folders, working directory, file checks, sample tables and privately
 * loaded libraries. Objects that change the process or the disk undo it in their destructors,
 * which swallow file errors because a destructor must not throw. The parameter table builder and
 * the results builder take their rows and columns from the program's own tables, so expected text
 * follows those definitions. The line splitters work the other way, cutting output back into lines
 * for comparison.
 */
#include "test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "io/read_file.h"
#include "params/param_rows.h"
#include "study/metrics.h"

namespace servosim::testing {

ScratchDir::ScratchDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("servosim-test-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a folder left by another
    // process is never adopted; the loop draws a new number instead.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken away write permission on the folder, which would stop remove_all from
  // emptying it. Only the top folder's permissions are restored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

CurrentDir::CurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDir::~CurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

std::vector<std::filesystem::path> temporaries_of(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> found;
  const std::string prefix = file.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The size test demands a non-empty id between prefix and suffix. For tune.csv the prefix has
    // 9 characters, so "tune.csv.7.tmp" (14) passes and "tune.csv..tmp" (13) does not.
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
      found.push_back(entry.path());
  }
  return found;
}

bool writing(int pid, const std::filesystem::path& file) {
  if (!temporaries_of(file).empty()) return true;
  std::error_code ec;
  // The links under /proc hold resolved absolute paths, so a relative or symlinked folder must be
  // resolved before the prefixes can match.
  const std::filesystem::path folder = std::filesystem::canonical(file.parent_path(), ec);
  if (ec) return false;
  const std::string prefix = folder.string() + "/#";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // The process may close a descriptor between the listing and this read; a separate error code
    // skips that entry and leaves the loop's own untouched.
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string read_bytes(const std::filesystem::path& file) {
  std::string bytes;
  if (!read_file(file, bytes)) throw std::runtime_error("cannot read " + file.string());
  return bytes;
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string make_table(const std::string (&values)[kValueRows], const char* eol) {
  std::string table = std::string("servosim parameter table") + eol;
  // Lines come out in kParamRows order, but each value is picked by row_index, so `values` must be
  // ordered by that index.
  for (const ParamRow& row : kParamRows)
    table += std::string(row.name) + "\tvalue\t" + values[row_index(row)] + eol;
  return table;
}

unsigned long long fnv1a(const std::string& bytes) {
  unsigned long long h = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned, since a sign-extended one would flip the high bits of the hash.
  // The multiplication wraps modulo 2^64.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

const std::string kHeaderBytes =
    "\x8E\x9E\x8A\xD4(s)\t\x95\xCF\x88\xCA(mm)\t\x90\xA7\x8C\xE4\x93\x64\x97\xAC(A)\t"
    "\x91\xAC\x93x(mm/s)\r\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, lf;
  while ((lf = text.find('\n', start)) != std::string::npos) {
    // A bare LF at the start of a line gives an empty line, and the guard keeps the look-back
    // inside the current line. Text after the last LF is dropped: "a\r\nb" yields only "a".
    const std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

const std::string kMetricNames = [] {
  std::string names;
  for (const MetricInfo& m : kMetrics) names += (names.empty() ? "" : ",") + std::string(m.name);
  return names;
}();

std::string sweep_results(const std::vector<std::string>& fields, const std::vector<SweepRow>& rows) {
  std::string csv = "case";
  for (const std::string& f : fields) csv += "," + f;
  csv += "," + kMetricNames + "\r\n";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    csv += std::to_string(k);
    for (const std::string& v : rows[k].values) csv += "," + v;
    // Every metric 1 but settle_s as given; a run not finite has no value
    // but finite 0 and nonfinite_s.
    const bool diverged = rows[k].settle_s == "not finite";
    // The comma is added before the value is chosen, so an empty metric still holds its column. On
    // a finite run nonfinite_s is such an empty cell.
    for (const MetricInfo& m : kMetrics) {
      const std::string_view name = m.name;
      csv += ",";
      if (name == "finite")
        csv += diverged ? "0" : "1";
      else if (name == "nonfinite_s")
        csv += diverged ? "0.001" : "";
      else if (!diverged)
        csv += name == "settle_s" ? rows[k].settle_s : "1";
    }
    csv += "\r\n";
  }
  return csv;
}

std::vector<std::string> crlf_lines(const std::string& table) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t lf = table.find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "last line has no line end";
    // Without this break, start would become npos + 1, which is 0, and the loop would begin again
    // for ever.
    if (lf == std::string::npos) break;
    EXPECT_TRUE(lf > start && table[lf - 1] == '\r') << "line without CR LF at byte " << lf;
    const std::size_t end = lf > start && table[lf - 1] == '\r' ? lf - 1 : lf;
    EXPECT_EQ(table.find('\r', start), end) << "stray CR in line";
    lines.push_back(table.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

const std::string kRealisticTable = make_table(
    {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001", "2000", "10"}, "\r\n");

SimState realistic_state() {
  // Value-initialised, so members not set below are zero. The values repeat those of
  // kRealisticTable and must change together with them.
  SimState s{};
  s.KF = 1000.0;
  s.RES = 0.001;
  s.MASS = 1.0;
  s.FR = 100.0;
  s.KP = 2.0;
  s.KD = 0.05;
  s.I0 = 0.05;
  s.Y[0] = 1.0;
  s.DT = 0.001;
  s.NSTEP = 2000;
  s.NOUT = 10;
  return s;
}

LoadedLibrary::LoadedLibrary(const std::filesystem::path& library) {
  const std::filesystem::path copy = dir_ / library.filename().string();
  std::filesystem::copy_file(library, copy);
  // dlopen hands back the existing handle for a file already loaded, so loading a separate copy is
  // what gives separate globals.
  handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
  main2_2_ = reinterpret_cast<void (*)()>(dlsym(handle_, "main2_2"));
  if (main2_2_ == nullptr) throw std::runtime_error("main2_2 not exported");
}

// The body runs before dir_ is destroyed, so the library is unloaded before its file is removed.
LoadedLibrary::~LoadedLibrary() { dlclose(handle_); }

}  // namespace servosim::testing
