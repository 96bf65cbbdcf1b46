// servosim._core: the library's tables, runs, metrics and sweeps for
// Python. A thin layer over src/engine.h: every number comes from the
// library's own code, built at its exactness flags; the GIL is released
// while a run or a sweep computes, which stops at a Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace servosim::python {
namespace {

// The module's exception and warning classes (servosim.Error and the
// others), made once at import.
PyObject* g_error = nullptr;       // servosim.Error(Exception)
PyObject* g_file_error = nullptr;  // servosim.FileError(Error, OSError)
PyObject* g_input_error = nullptr; // servosim.InputError(Error, ValueError)
PyObject* g_warning = nullptr;     // servosim.TableWarning(UserWarning)
PyObject* g_vary_warning = nullptr; // servosim.VaryWarning(UserWarning)

// Sets Python's error indicator and throws the C++ exception that carries it out through pybind11.
// It touches interpreter state, so the caller must hold the GIL; the functions below call it only
// after their gil_scoped_release block has closed. Being noreturn, it also lets a caller treat the
// code after it as reached only on valid input.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string path_text(const fs::path& p) { return p.string(); }

// "<file>: <what failed>: <reason>", as the command line says it.
std::string failure_text(const fs::path& file, const std::string& what, int error) {
  // Both ends are optional: an empty file drops the prefix and error 0 drops the reason. With file
  // "a.txt", what "cannot write" and ENOENT the text is "a.txt: cannot write: " and then the
  // system's wording for ENOENT.
  std::string text = file.empty() ? what : path_text(file) + ": " + what;
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

// Asked, with the GIL, whether a signal has come: a Ctrl-C raises
// KeyboardInterrupt in the interpreter's handler, leaving it set.
bool signal_pending() {
  // Callers run with the GIL released, so it is taken here for the length of the check. The
  // exception a handler raises stays set on this thread after the GIL is given back, which is why
  // callers can later throw error_already_set without setting anything themselves.
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// A parameter table: its bytes and what the library reads from them.
class Table {
 public:
  // The scan reads the member bytes_, since the parameter has been moved from by then. No method
  // changes bytes_ or read_ afterwards, so the values always belong to the bytes held.
  explicit Table(std::string bytes, fs::path file = {}) : bytes_(std::move(bytes)), file_(std::move(file)) {
    read_ = scan_table(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
  }

  const std::string& bytes() const { return bytes_; }
  // The file it was read from; empty for a table made in memory.
  const fs::path& file() const { return file_; }
  SimState values() const { return read_.values; }

  // The field's value as a double (an integer row's exactly).
  double number(const ParamRow& row) const {
    // The accessor works on a local copy, so read_ stays as scanned. A 32-bit integer fits a
    // double's 53 bits of precision, so converting it loses nothing.
    SimState s = read_.values;
    return row.is_integer() ? static_cast<double>(row.integer(s)) : row.real(s);
  }

  py::object value(const ParamRow& row) const {
    SimState s = read_.values;
    if (row.is_integer()) return py::int_(row.integer(s));
    return py::float_(row.real(s));
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const Warning& w : diagnose(read_)) out.push_back(warning_text(w));
    return out;
  }

 private:
  std::string bytes_;
  fs::path file_;
  ParamTable read_;
};

// The row a Python name means: the rows' own spelling ("Y[0]", any case,
// as find_param takes it) or the attribute spelling Y0 and Y1.
const ParamRow* row_of(const std::string& name) {
  // The rows' own spelling is tried first; the two attribute spellings are matched exactly, in
  // upper case. An unknown name gives a null pointer instead of an exception, because callers
  // answer differently: with_values raises TypeError and item access raises KeyError.
  if (const ParamRow* row = find_param(name); row != nullptr) return row;
  if (name == "Y0") return &param("Y[0]");
  if (name == "Y1") return &param("Y[1]");
  return nullptr;
}

// The inverse of row_of's special cases: "Y[0]" is no Python identifier, so it could serve neither
// as an attribute nor as a plainly written keyword. The other names pass through unchanged.
std::string attribute_name(const ParamRow& row) {
  if (row.name == "Y[0]") return "Y0";
  if (row.name == "Y[1]") return "Y1";
  return std::string(row.name);
}

// The cell text of a Python value for `row`, or InputError: an integer row
// takes a whole number within 32 bits, a real row any float.
std::string cell_of(const ParamRow& row, py::handle value, double& v) {
  const std::string name(row.name);
  // Python's bool is a subclass of int, so True would otherwise pass the float conversion below
  // and be stored as 1.
  if (PyBool_Check(value.ptr())) raise(g_input_error, name + ": must be a number, not a bool");
  // Python's float() also parses text, so "2.5" would convert without complaint; text and bytes
  // are refused before the conversion gets to see them.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    raise(g_input_error, name + ": must be a number (it is " + py::str(py::repr(value)).cast<std::string>() + ")");
  try {
    // This is Python's own float(), so integers, NumPy scalars and any object with __float__ are
    // taken. An exception from that conversion, such as the OverflowError of a huge int, is
    // replaced by the InputError below.
    v = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value)));
  } catch (const py::error_already_set&) {
    raise(g_input_error, name + ": must be a number (it is " + py::str(py::repr(value)).cast<std::string>() + ")");
  }
  // The condition is written as the negation of what is allowed, so a NaN, which fails every
  // comparison, is refused too. An infinity equals its own floor but fails the range; 3.5 fails
  // the floor test and 2147483648 the upper bound.
  if (row.is_integer() && !(v == std::floor(v) && v >= -2147483648.0 && v <= 2147483647.0))
    raise(g_input_error, name + ": must be a whole number from -2147483648 to 2147483647 (it is " + real_text(v) + ")");
  // The caller gets both the text for the cell and, through v, the number it stands for, so that
  // with_values can compare the two after the table has been read again.
  return cell_text(row, v);
}

// The table as `servosim init` lays one out: a title line, then for each
// row its name, meaning (unit) and value; CR LF line ends.
std::string table_text(const std::vector<std::string>& cells) {
  std::string text =
      "servosim parameter table. Only the third cell (after the second tab) of lines 2 to 15 is read; all else is "
      "remarks.\r\n";
  for (const ParamRow& row : kParamRows) {
    text += std::string(row.name) + "\t" + std::string(row.meaning);
    if (!row.unit.empty()) text += " (" + std::string(row.unit) + ")";
    // cells is indexed by row number, so it must hold an entry for every row; make_table passes
    // kValueRows of them.
    text += "\t" + cells[static_cast<std::size_t>(row_index(row))] + "\r\n";
  }
  return text;
}

// The table with the keywords' values in their cells; every other byte as
// it was. The cells must read back as the values given.
Table with_values(const std::string& base, const py::kwargs& kwargs) {
  // cells and values run in parallel, entry k of both coming from the same keyword. The check at
  // the end relies on that pairing.
  std::vector<CellText> cells;
  std::vector<double> values;
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    const ParamRow* row = row_of(name);
    if (row == nullptr) raise(PyExc_TypeError, "no field named " + name);
    // Python rejects a keyword repeated under one spelling, but two spellings can mean one row:
    // replace(**{"Y0": 1, "Y[0]": 2}) reaches this loop with distinct keys. Comparing row pointers
    // catches it.
    for (const CellText& c : cells)
      if (c.row == row) raise(PyExc_TypeError, "the field " + std::string(row->name) + " is given twice");
    double v = 0.0;
    cells.push_back({row, cell_of(*row, value, v)});
    values.push_back(v);
  }
  // The list is moved into the case table on the next line, so a copy is kept to know which rows
  // to check.
  std::vector<CellText> given = cells;
  Table t(CaseTable(base).with(std::move(cells)));
  for (std::size_t k = 0; k < given.size(); ++k) {
    const double read = t.number(*given[k].row);
    // Integer rows are compared as numbers, so a given -0.0 matches a cell read as 0. Real rows
    // are compared bit for bit, so there -0.0 and 0.0 count as different and a last-digit change
    // in the text is noticed.
    if (!(given[k].row->is_integer() ? read == values[k] : same_bits(read, values[k])))
      raise(g_error, std::string(given[k].row->name) + " reads as " + real_text(read) + ", not " +
                         real_text(values[k]));
  }
  return t;
}

Table make_table(const py::kwargs& kwargs) {
  // The constructor starts from an all-zero table and takes the same path as replace(), so both
  // share the name lookup, the range checks and the comparison after reading back.
  std::vector<std::string> zeros(kValueRows, "0");
  return with_values(table_text(zeros), kwargs);
}

// Warns in the frame `level` up from the caller of the module's function
// (1: that caller).
void warn(PyObject* category, const std::string& text, int level) {
  // PyErr_WarnEx returns nonzero when the user's warning filter turns the warning into an
  // exception. That exception is already set and has to be passed on; going on with it pending
  // would break later calls into the interpreter.
  if (PyErr_WarnEx(category, text.c_str(), level) != 0) throw py::error_already_set();
}

void emit_warnings(const Table& t) {
  for (const std::string& w : t.warnings()) warn(g_warning, w, 1);
}

// The table at `path` (a folder: its IN_FM.txt), without a word about it.
Table read_quiet(const fs::path& path) {
  // A folder means the table in it, as on the command line.
  std::error_code ec;
  // The error_code overload does not throw: a path that does not exist counts as no folder and
  // goes on unchanged, so the failure is reported by the read below, under the name the caller
  // gave.
  const fs::path file = fs::is_directory(path, ec) ? path / kParamFileName : path;
  std::string bytes;
  Status status;
  {
    // Other Python threads may run while the disk is read. The block ends before the status is
    // looked at, because raising needs the GIL again.
    py::gil_scoped_release nogil;
    status = read_table_bytes(file, bytes);
  }
  if (!status) raise(g_file_error, status.message());
  return Table(std::move(bytes), file);
}

Table read_file(const fs::path& path, bool strict) {
  Table t = read_quiet(path);
  emit_warnings(t);
  // The warnings are issued before strict refuses the table, so the user sees what was counted. If
  // a warning filter raises on the first of them, that exception comes out instead of this
  // InputError.
  if (strict) {
    if (const std::size_t count = t.warnings().size(); count != 0)
      raise(g_input_error, strict_text(path_text(t.file()), count));
  }
  return t;
}

void write_file(const Table& t, const fs::path& file) {
  WholeFile f;
  int error = f.open(file);
  if (error == 0) {
    // fwrite need not set errno on a short write. Clearing it first keeps an older, unrelated
    // error from being reported, and EIO stands in when no reason was given, so that a failure
    // never passes as error 0.
    errno = 0;
    if (std::fwrite(t.bytes().data(), 1, t.bytes().size(), f.stream()) != t.bytes().size())
      error = errno != 0 ? errno : EIO;
  }
  // The commit happens only when every byte was accepted. Its own error takes the same route, so a
  // failed open, a short write and a failed commit all end in one FileError.
  if (error == 0) error = f.commit();
  if (error != 0) raise(g_file_error, failure_text(file, "cannot write the parameter table", error));
}

std::string repr_of(const Table& t) {
  std::string text = "servosim.Table(";
  for (const ParamRow& row : kParamRows) {
    if (row_index(row) != 0) text += ", ";
    SimState s = t.values();
    // The attribute spelling makes the text look like the constructor call, for example
    // servosim.Table(MODE=1, OFS=100, ...) with Y0 in place of Y[0].
    text += attribute_name(row) + "=" + value_text(row, s);
  }
  return text + ")";
}

// Stops a run at a signal.
class SignalObserver final : public RunObserver {
 public:
  // Returning false asks the run to stop. run() calls run_rows with the GIL released, so this
  // check takes it back for a moment through signal_pending.
  bool periods_done(std::int32_t, std::int32_t) override { return !signal_pending(); }
};

// The metrics' settings, read as the command line reads --band and
// --tail (from the value's shortest text, which reads back as it).
MetricsSettings settings_of(double band, double tail) {
  MetricsSettings settings;
  // The readers here and in the functions below share one convention: an empty string means
  // success, anything else is the message to raise.
  if (const std::string e = read_band(real_text(band), settings.band); !e.empty()) raise(g_input_error, e);
  if (const std::string e = read_tail(real_text(tail), settings.tail); !e.empty()) raise(g_input_error, e);
  return settings;
}

py::tuple run(const Table& t, const std::string& rows) {
  // Left unset on purpose until the text is recognised: the last branch raises and does not
  // return, so every path past it has a value.
  RowSet set;
  if (rows == "periods") set = RowSet::periods;
  else if (rows == "table") set = RowSet::table;
  else raise(g_input_error, "rows: must be \"periods\" or \"table\" (it is \"" + rows + "\")");
  SimState s{};  // a fresh block, as in a freshly loaded library
  store_params(s, t.values());
  const std::int64_t n = row_count(s, set);
  // Four arrays of doubles larger than the machine's memory would only
  // grow until the system ends the process: refused at once.
  const double bytes = 32.0 * static_cast<double>(n);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it cannot tell; the test is then skipped and the allocation is
  // simply tried.
  if (pages > 0 && page > 0 && bytes > static_cast<double>(pages) * static_cast<double>(page)) {
    PyErr_SetString(PyExc_MemoryError,
                    (integer_text(n) + " rows of " + rows + " need " + size_text(static_cast<std::int64_t>(bytes)) +
                     ", more than this machine's memory" + (set == RowSet::periods ? ": take rows=\"table\"" : ""))
                        .c_str());
    throw py::error_already_set();
  }
  // The arrays and their raw pointers are obtained while the GIL is held, because creating Python
  // objects needs it. The run then writes through the pointers alone, which does not.
  py::array_t<double> T(n), Y0(n), IC(n), Y1(n);
  const RowArrays out{T.mutable_data(), Y0.mutable_data(), IC.mutable_data(), Y1.mutable_data()};
  bool complete;
  {
    py::gil_scoped_release nogil;
    SignalObserver observer;
    complete = run_rows(s, set, out, &observer);
  }
  if (!complete) throw py::error_already_set();  // KeyboardInterrupt, or what the handler raised
  return py::make_tuple(T, Y0, IC, Y1);
}

py::dict metrics(const Table& t, double band, double tail) {
  const MetricsSettings settings = settings_of(band, tail);
  SimState s{};
  store_params(s, t.values());
  Metrics m;
  bool stopped = false;
  {
    py::gil_scoped_release nogil;
    // signal_pending is handed over as the stop question and the answer comes back in stopped.
    // When that is true the Python exception is already set, so it is thrown and m is not used.
    m = measure_run_with_stop(s, settings, signal_pending, stopped);
  }
  if (stopped) throw py::error_already_set();
  py::dict out;
  // Names and values both come from kMetrics, each entry holding a pointer to its member of
  // Metrics, so the dictionary follows that table's order and needs no list of its own.
  for (const MetricInfo& info : kMetrics) out[py::str(std::string(info.name))] = m.*info.value;
  return out;
}

// Stops a sweep at a signal; runs on the calling thread.
class SweepSignals final : public SweepObserver {
 public:
  bool progress(std::int64_t, std::int64_t) override {
    if (signal_pending()) {
      // Remembered apart from the sweep's outcome, so that sweep() can tell a stop with a Python
      // exception pending from one without.
      interrupted = true;
      return false;
    }
    return true;
  }
  bool interrupted = false;
};

// A number of the sweep's CSV: the shortest text of a double, an integer,
// or empty for a metric without value (NaN).
double csv_number(std::string_view text) {
  // An empty text has to be handled first, since from_chars would report it as an invalid number.
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole cell must be consumed, so "1.5x" is refused although its start is a number. A plain
  // C++ exception is thrown because sweep() calls this without the GIL; pybind11 turns it into a
  // RuntimeError once the scoped release has unwound and taken the GIL back.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw std::runtime_error("the sweep results hold \"" + std::string(text) + "\", not a number");
  return v;
}

// Runs the sweep into the CSV at `csv` with the library's sweep and reads
// its columns back: name -> array, the case number and the integer fields
// as int64, the rest as doubles, exactly the numbers of the text.
py::list sweep(const Table& t, const std::vector<std::string>& vary_texts, const std::vector<bool>& vary_said,
               const std::optional<std::string>& samples_text, const std::optional<std::string>& seed_text,
               const std::string& jobs_text, double band, double tail, bool strict, const fs::path& csv) {
  // In the command line's order: the settings, each --vary (a doubtful
  // one said), --samples, --seed, the plan, --jobs, the base table's
  // warnings and --strict.
  const MetricsSettings settings = settings_of(band, tail);
  std::vector<Vary> vary;
  for (std::size_t k = 0; k < vary_texts.size(); ++k) {
    const std::string& text = vary_texts[k];
    Vary v;
    if (const std::string e = parse_vary(text, v); !e.empty()) raise(g_input_error, vary_message(text, e));
    // vary_said is parallel to vary_texts and must be as long. An entry that is false silences the
    // doubt about its text but not an error in it.
    if (!v.warning.empty() && vary_said[k]) warn(g_vary_warning, vary_message(text, v.warning), 2);
    vary.push_back(std::move(v));
  }
  std::optional<std::int64_t> samples;
  if (samples_text) {
    // An engaged optional gives read_samples a place to write. When the text is absent the
    // optional stays empty, and make_plan can tell "not given" from any number; the seed is
    // handled the same way.
    samples.emplace();
    if (const std::string e = read_samples(*samples_text, *samples); !e.empty()) raise(g_input_error, e);
  }
  std::optional<std::uint64_t> seed;
  if (seed_text) {
    seed.emplace();
    if (const std::string e = read_seed(*seed_text, *seed); !e.empty()) raise(g_input_error, e);
  }
  SweepPlan plan;
  // make_plan takes the list by move, so from here on the parsed entries are read through
  // plan.vary().
  if (const std::string e = make_plan(std::move(vary), samples, seed, plan); !e.empty()) raise(g_input_error, e);
  int jobs = 1;
  if (const std::string e = read_jobs(jobs_text, jobs); !e.empty()) raise(g_input_error, e);

  // An optional, because the cases are built inside the block that releases the GIL but must live
  // on after it.
  std::optional<SweepCases> made;
  {
    py::gil_scoped_release nogil;
    made.emplace(plan, t.bytes(), settings);
  }
  const SweepCases& cases = *made;
  const std::vector<Warning> warnings = cases.base_warnings();
  for (const Warning& w : warnings) warn(g_warning, warning_text(w), 2);
  // This comes before run_sweep, so a strict refusal leaves the CSV path untouched. All the
  // warnings have been issued by then.
  if (strict && !warnings.empty())
    raise(g_input_error,
          sweep_strict_text(t.file().empty() ? std::string("the base table") : path_text(t.file()), warnings.size()));

  SweepOptions options;
  options.jobs = jobs;
  SweepSignals signals;
  SweepOutcome outcome;
  std::string text;
  {
    py::gil_scoped_release nogil;
    outcome = run_sweep(cases, csv, options, signals);
    // The CSV is read back in the same block, since plain file work needs no GIL. A failure to
    // open it is stored as a failed outcome and raised further down, where the GIL is held.
    if (outcome.end == SweepOutcome::End::complete) {
      std::FILE* f = open_file(csv, "rb");
      if (f == nullptr) {
        outcome = {SweepOutcome::End::failed, 0, 0, csv, "cannot read the sweep results", errno};
      } else {
        char buffer[1 << 16];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
      }
    }
  }
  // Tested before the outcome, because the handler's own exception is waiting and must be the one
  // the user sees. The next line covers a stop that left no exception set, where one has to be
  // made.
  if (signals.interrupted) throw py::error_already_set();
  if (outcome.end == SweepOutcome::End::stopped) raise(PyExc_KeyboardInterrupt, "the sweep was interrupted");
  if (outcome.end == SweepOutcome::End::failed)
    raise(outcome.error != 0 ? g_file_error : g_error, failure_text(outcome.file, outcome.what, outcome.error));

  // The header names the columns; every line ends in CR LF.
  std::vector<std::string> names;
  std::size_t at = text.find("\r\n");
  {
    std::string_view header(text.data(), at);
    // The loop stops after storing a name with no comma behind it, so the last name is kept:
    // "case,KP" gives "case" and then "KP".
    for (std::size_t b = 0;;) {
      const std::size_t e = header.find(',', b);
      names.emplace_back(header.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      b = e + 1;
    }
  }
  const std::size_t columns = names.size();
  const auto rows = static_cast<py::ssize_t>(outcome.rows);
  std::vector<bool> integer(columns, false);
  // The types go by position: column 0 is the case number, column k + 1 the k-th varied field, and
  // everything after those is a double.
  integer[0] = true;
  for (std::size_t k = 0; k < plan.vary().size(); ++k) integer[k + 1] = plan.vary()[k].row->is_integer();
  std::vector<py::array> arrays;
  std::vector<void*> data;
  for (std::size_t c = 0; c < columns; ++c) {
    if (integer[c]) arrays.push_back(py::array_t<std::int64_t>(rows));
    else arrays.push_back(py::array_t<double>(rows));
    // The raw pointers are collected now because the filling loop below runs without the GIL and
    // must not touch the array objects.
    data.push_back(arrays.back().mutable_data());
  }
  {
    py::gil_scoped_release nogil;
    std::size_t pos = at + 2;
    for (py::ssize_t r = 0; r < rows; ++r) {
      const std::size_t end = text.find("\r\n", pos);
      std::size_t b = pos;
      for (std::size_t c = 0; c < columns; ++c) {
        std::size_t e = text.find(',', b);
        // The last cell of a line has no comma of its own, so the search finds one in the
        // following line or none at all. In "1,2.5" followed by the line "2,3", the search from
        // 2.5 lands after the next line's 2, and e is pulled back to the line's end.
        if (e == std::string::npos || e > end) e = end;
        const std::string_view cell(text.data() + b, e - b);
        const double v = csv_number(cell);
        // The integer passes through a double, which is exact up to 2^53 and so covers every
        // 32-bit field.
        if (integer[c]) static_cast<std::int64_t*>(data[c])[r] = static_cast<std::int64_t>(v);
        else static_cast<double*>(data[c])[r] = v;
        b = e + 1;
      }
      pos = end + 2;
    }
  }
  py::list out;
  for (std::size_t c = 0; c < columns; ++c) out.append(py::make_tuple(names[c], arrays[c]));
  return out;
}


// Stops a search at a signal. The calling thread runs cases too: there it
// asks the interpreter (with the GIL) whether a Ctrl-C has come; the other
// threads see what it found.
class SearchSignals final : public StudyObserver {
 public:
  bool round_done(std::int64_t, std::int64_t, std::int64_t, bool, double) override { return !check(); }
  bool stop_now() override {
    // Only the constructing thread asks the interpreter: Python runs its signal handlers on the
    // main thread only, and workers asking would also compete for the GIL. A worker therefore
    // stops once this thread has seen the signal and set the flag.
    if (std::this_thread::get_id() == caller_) return check();
    return interrupted.load();
  }
  // Atomic because the worker threads read it while the calling thread may be setting it.
  std::atomic<bool> interrupted{false};

 private:
  bool check() {
    // Once the flag is set the interpreter is not asked again, so a second Ctrl-C cannot run a
    // handler over the exception already pending.
    if (!interrupted.load() && signal_pending()) interrupted = true;
    return interrupted.load();
  }
  // Taken when the object is constructed, so it must be created on the thread that starts the
  // search, as tune() and fit() do.
  std::thread::id caller_ = std::this_thread::get_id();
};

// The columns of a search's CSV, name -> array: the counters (case, round,
// candidate, feasible) and the integer fields as int64, the rest as
// doubles, exactly the numbers of the text.
py::list study_columns(const std::string& text, std::int64_t rows_count) {
  std::vector<std::string> names;
  const std::size_t at = text.find("\r\n");
  {
    std::string_view header(text.data(), at);
    for (std::size_t b = 0;;) {
      const std::size_t e = header.find(',', b);
      names.emplace_back(header.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      b = e + 1;
    }
  }
  const std::size_t columns = names.size();
  const auto rows = static_cast<py::ssize_t>(rows_count);
  std::vector<bool> integer(columns, false);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::string& n = names[c];
    const ParamRow* row = find_param(n);
    // Here the types go by column name, as no plan is at hand to give positions: the four
    // counters, or a name find_param knows as an integer row. A name it does not know gives a null
    // pointer and the column is read as doubles.
    integer[c] = n == "case" || n == "round" || n == "candidate" || n == "feasible" || (row != nullptr && row->is_integer());
  }
  std::vector<py::array> arrays;
  std::vector<void*> data;
  for (std::size_t c = 0; c < columns; ++c) {
    if (integer[c]) arrays.push_back(py::array_t<std::int64_t>(rows));
    else arrays.push_back(py::array_t<double>(rows));
    data.push_back(arrays.back().mutable_data());
  }
  std::size_t pos = at + 2;
  for (py::ssize_t r = 0; r < rows; ++r) {
    const std::size_t end = text.find("\r\n", pos);
    // The number of lines expected comes from the search's outcome, not from the text. Fewer lines
    // than that is an error, so the arrays are never returned partly filled.
    if (end == std::string::npos) throw std::runtime_error("the search results end early");
    std::size_t b = pos;
    for (std::size_t c = 0; c < columns; ++c) {
      std::size_t e = text.find(',', b);
      if (e == std::string::npos || e > end) e = end;
      const double v = csv_number(std::string_view(text.data() + b, e - b));
      if (integer[c]) static_cast<std::int64_t*>(data[c])[r] = static_cast<std::int64_t>(v);
      else static_cast<double*>(data[c])[r] = v;
      b = e + 1;
    }
    pos = end + 2;
  }
  py::list out;
  for (std::size_t c = 0; c < columns; ++c) out.append(py::make_tuple(names[c], arrays[c]));
  return out;
}

// The base table's warnings as tune and fit say them (but for the fields
// searched or drawn), as Python warnings; strict refuses a table with any.
void search_warnings(const Table& t, const std::vector<const ParamRow*>& varied, bool strict) {
  std::vector<Warning> warnings;
  // The table's own text for a varied field does not matter, as each case puts its own value
  // there; a warning tied to such a field is dropped and counts neither as a warning nor under
  // strict.
  for (Warning& w : diagnose(scan_table(reinterpret_cast<const unsigned char*>(t.bytes().data()), t.bytes().size())))
    if (std::find(varied.begin(), varied.end(), w.field) == varied.end()) warnings.push_back(std::move(w));
  for (const Warning& w : warnings) warn(g_warning, warning_text(w), 3);
  if (strict && !warnings.empty())
    raise(g_input_error, strict_text(t.file().empty() ? std::string("the base table") : path_text(t.file()),
                                     warnings.size()) + ": nothing written");
}

// Runs a search (tune or fit) into `csv` without the GIL and reads the CSV
// back; the outcome and the columns, or the exception.
template <class Run>
std::pair<StudyOutcome, std::string> run_search(const fs::path& csv, SearchSignals& signals, Run run) {
  StudyOutcome o;
  std::string text;
  {
    py::gil_scoped_release nogil;
    o = run(signals);
    // An infeasible search also leaves a CSV, and outcome_dict returns its columns either way, so
    // both endings read the file. A failed open turns the outcome into a failure that is raised
    // after the GIL is back.
    if (o.end == StudyOutcome::End::complete || o.end == StudyOutcome::End::infeasible) {
      std::FILE* f = open_file(csv, "rb");
      if (f == nullptr) {
        o.end = StudyOutcome::End::failed;
        o.file = csv;
        o.what = "cannot read the search results";
        o.error = errno;
      } else {
        char buffer[1 << 16];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
      }
    }
  }
  if (signals.interrupted) {
    // The error indicator belongs to one thread. If this thread has the handler's exception it is
    // passed on as it is; if not, a KeyboardInterrupt is raised so that the interruption is still
    // reported.
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    raise(PyExc_KeyboardInterrupt, "the search was interrupted");
  }
  if (o.end == StudyOutcome::End::stopped) raise(PyExc_KeyboardInterrupt, "the search was interrupted");
  if (o.end == StudyOutcome::End::failed)
    raise(o.error != 0 ? g_file_error : g_error, failure_text(o.file, o.what, o.error));
  return {std::move(o), std::move(text)};
}

// What a search found, for the Python result: the columns, whether it is
// feasible, the best case's values and table, the counters.
py::dict outcome_dict(const StudyOutcome& o, const std::vector<SearchField>& fields, const std::string& text) {
  py::dict d;
  d["columns"] = study_columns(text, o.cases);
  d["feasible"] = o.end == StudyOutcome::End::complete;
  d["cases"] = o.cases;
  d["candidates"] = o.candidates;
  d["rounds"] = o.rounds;
  d["budget_spent"] = o.budget_spent;
  d["best"] = o.best;
  d["value"] = o.value;
  py::list values;
  // Only a complete search has a best case to show. An infeasible one gives an empty values list
  // and None for the table, while the counters and columns are filled in both cases.
  if (o.end == StudyOutcome::End::complete) {
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const ParamRow& row = *fields[j].row;
      // The values are held as numbers of one type for all fields, so those of integer rows are
      // converted here to reach Python as int. Entry j of o.values belongs to fields[j].
      if (row.is_integer()) values.append(py::make_tuple(attribute_name(row), py::int_(static_cast<long long>(o.values[j]))));
      else values.append(py::make_tuple(attribute_name(row), o.values[j]));
    }
    d["table"] = py::bytes(o.table);
  } else {
    d["table"] = py::none();
  }
  d["values"] = values;
  return d;
}

py::dict tune(const Table& t, const TuneTexts& texts, const std::string& jobs_text, double band, double tail,
              bool strict, const fs::path& csv) {
  const MetricsSettings settings = settings_of(band, tail);
  TuneRequest r;
  // texts is const and may be the caller's own Python object, so the jobs text is put into a copy.
  TuneTexts given = texts;
  given.search.jobs = jobs_text;
  if (const std::string e = read_tune_texts(given, r); !e.empty()) raise(g_input_error, e);
  r.settings = settings;
  r.base = t.bytes();
  // The request is checked as a whole only once its settings and base table are in place, and
  // before any warning is issued or file written.
  if (const std::string e = check_tune(r); !e.empty()) raise(g_input_error, e);
  std::vector<const ParamRow*> varied;
  for (const SearchField& f : r.fields) varied.push_back(f.row);
  // Fields under robust are also replaced case by case, so warnings about them are left out just
  // like those about the searched fields.
  for (const Vary& v : r.robust) varied.push_back(v.row);
  search_warnings(t, varied, strict);
  SearchSignals signals;
  // The lambda refers to r and csv by reference; run_search calls it and returns before either
  // goes out of scope.
  auto [o, text] = run_search(csv, signals, [&](SearchSignals& s) { return run_tune(r, csv, s); });
  py::dict d = outcome_dict(o, r.fields, text);
  d["message"] = o.end == StudyOutcome::End::infeasible ? "no case satisfies " + constraints_text(r) : std::string();
  return d;
}

py::dict fit(const Table& t, const SearchTexts& texts, const std::string& jobs_text, const std::string& trace_bytes,
             const std::string& shown, bool strict, const fs::path& csv) {
  FitRequest r;
  SearchTexts given = texts;
  given.jobs = jobs_text;
  if (const std::string e = read_fit_texts(given, r); !e.empty()) raise(g_input_error, e);
  r.base = t.bytes();
  if (const std::string e = read_fit_trace(trace_bytes, shown, r); !e.empty()) raise(g_input_error, e);
  if (const std::string e = check_fit(r); !e.empty()) raise(g_input_error, e);
  std::vector<const ParamRow*> varied;
  for (const SearchField& f : r.fields) varied.push_back(f.row);
  search_warnings(t, varied, strict);
  SearchSignals signals;
  // The same steps as in tune(): run_search deals with the GIL, signals and failures, so what
  // comes back here is either complete or infeasible.
  auto [o, text] = run_search(csv, signals, [&](SearchSignals& s) { return run_fit(r, csv, s); });
  py::dict d = outcome_dict(o, r.fields, text);
  d["message"] = o.end == StudyOutcome::End::infeasible
                     ? std::string("no case satisfies the trace: no run stays finite up to its last sample")
                     : std::string();
  d["counts"] = r.trace.counts;
  d["samples"] = static_cast<std::int64_t>(r.trace.period.size());
  py::list ranges;
  if (o.end == StudyOutcome::End::complete) {
    d["bound"] = o.bound;
    // ranges[j] belongs to fields[j], as values do. Without a complete result the list stays
    // empty, and the keys "bound" and "trace_csv" are absent.
    for (std::size_t j = 0; j < r.fields.size(); ++j)
      ranges.append(py::make_tuple(attribute_name(*r.fields[j].row), o.ranges[j].first, o.ranges[j].second));
    const SimState base = t.values();
    d["trace_csv"] = py::bytes(trace_csv(r.trace, o.model, base.DT));
  }
  d["ranges"] = ranges;
  return d;
}

}  // namespace
}  // namespace servosim::python

PYBIND11_MODULE(_core, m) {
  using namespace servosim;
  using namespace servosim::python;
  m.doc() = "The servosim library's own code: tables, runs, metrics and sweeps (use the servosim package).";

  // This class comes first because the base tuples of the next two contain it, and all five exist
  // before any module function can be called and need them.
  g_error = PyErr_NewExceptionWithDoc("servosim.Error", "A failure of servosim: the command line's one-line message.",
                                      PyExc_Exception, nullptr);
  const py::tuple file_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_OSError));
  g_file_error = PyErr_NewExceptionWithDoc("servosim.FileError", "A file that cannot be read or written.",
                                           file_bases.ptr(), nullptr);
  const py::tuple input_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_ValueError));
  g_input_error = PyErr_NewExceptionWithDoc(
      "servosim.InputError", "Input that servosim does not take: a bad value, a --vary, a table under strict.",
      input_bases.ptr(), nullptr);
  g_warning = PyErr_NewExceptionWithDoc("servosim.TableWarning",
                                        "What servosim check warns about in a parameter table.", PyExc_UserWarning,
                                        nullptr);
  g_vary_warning = PyErr_NewExceptionWithDoc(
      "servosim.VaryWarning",
      "A --vary that the sweep takes as it stands but doubts, as servosim sweep warns about it (KP=0,5: two values, "
      "or one with a decimal comma?).",
      PyExc_UserWarning, nullptr);
  // The attribute takes a reference of its own, while the global keeps the one from creation. The
  // C++ pointers therefore stay valid even if a script rebinds or deletes the module's attribute.
  m.attr("Error") = py::handle(g_error);
  m.attr("FileError") = py::handle(g_file_error);
  m.attr("InputError") = py::handle(g_input_error);
  m.attr("TableWarning") = py::handle(g_warning);
  m.attr("VaryWarning") = py::handle(g_vary_warning);

  py::class_<Table> table(m, "Table", R"doc(
A parameter table IN_FM.txt: its bytes and the fourteen values the library
reads from them.

The fields are attributes by their names (MODE, OFS, KF, RES, MASS, FR, KP,
KD, I0, Y0, Y1, DT, NSTEP, NOUT; Y0 and Y1 for Y[0] and Y[1]) and items by
the rows' own spelling (table["Y[0]"]). A table never changes: replace()
gives a new one.

Table(**fields) makes a table laid out as `servosim init` writes one, every
field not given 0 (as the library reads an empty cell); Table.read(path)
reads a file, warning as `servosim check` does.
)doc");
  // Pickle stores a class by its module and name, so this makes pickled tables refer to
  // servosim.Table and not to the inner _core module.
  table.attr("__module__") = "servosim";
  table.def(py::init([](const py::kwargs& kwargs) {
              Table t = make_table(kwargs);
              // Warnings are issued before the object is handed over, so with a filter that turns
              // them into errors the constructor raises and no table results.
              emit_warnings(t);
              return t;
            }),
            R"doc(Table(**fields): a table with these values, the others 0.

Integer fields (MODE, NSTEP, NOUT) take whole numbers; each value is
written in its cell so that the library reads exactly it. Warns
(servosim.TableWarning) as servosim check would.)doc");
  table.def_static(
      "read",
      [](const fs::path& path, bool strict) { return read_file(path, strict); }, py::arg("path"), py::kw_only(),
      py::arg("strict") = false, R"doc(Reads the parameter table at `path`: an IN_FM.txt, or the folder holding one.

Every warning of `servosim check` comes as a servosim.TableWarning; with
strict=True any warning raises servosim.InputError ("<file>: N warnings
(--strict)"). A file that cannot be read raises servosim.FileError with
the command line's message.)doc");
  table.def_static(
      "from_bytes", [](const py::bytes& data) { return Table(std::string(data)); }, py::arg("data"),
      "The table these bytes make, read as the library reads IN_FM.txt (no warnings).");
  table.def(
      "replace",
      [](const Table& t, const py::kwargs& kwargs) { return with_values(t.bytes(), kwargs); },
      R"doc(replace(**fields): a new table, these fields' cells holding the new values and
every other byte as it was (a sweep's case tables are made the same way).)doc");
  table.def(
      "write", [](const Table& t, const fs::path& path) { write_file(t, path); }, py::arg("path"),
      "Writes the table's bytes to `path`, whole or not at all: the file the library reads.");
  table.def_property_readonly(
      "bytes", [](const Table& t) { return py::bytes(t.bytes()); }, "The table's bytes, as written.");
  table.def_property_readonly(
      "path",
      [](const Table& t) -> py::object {
        if (t.file().empty()) return py::none();
        return py::str(path_text(t.file()));
      },
      R"doc(The file the table was read from (Table.read: the IN_FM.txt, also when a
folder was given), which messages name; None for a table made in memory
(Table(), replace(), from_bytes()).)doc");
  table.def(
      "warnings", [](const Table& t) { return t.warnings(); },
      "What servosim check warns about in this table, as its lines say it (without \"warning: \").");
  table.def(
      "to_dict",
      [](const Table& t) {
        py::dict d;
        for (const ParamRow& row : kParamRows) d[py::str(std::string(row.name))] = t.value(row);
        return d;
      },
      "The fourteen values by the rows' own names (\"Y[0]\"), in the table's order.");
  table.def(
      "__getitem__",
      [](const Table& t, const std::string& name) {
        const ParamRow* row = row_of(name);
        if (row == nullptr) throw py::key_error(name);
        return t.value(*row);
      },
      py::arg("name"));
  table.def("__repr__", &repr_of);
  // Equality is that of the bytes: tables with equal values but different remarks differ, and the
  // path they came from plays no part.
  table.def("__eq__", [](const Table& a, const Table& b) { return a.bytes() == b.bytes(); }, py::is_operator());
  // Python takes away the default hash of a class that defines __eq__, so one is given. It hashes
  // the same bytes that equality compares, which keeps equal tables in one dictionary slot.
  table.def("__hash__", [](const Table& t) { return py::hash(py::bytes(t.bytes())); });
  table.def(py::pickle(
      [](const Table& t) -> py::object {
        // Only the bytes and the path are stored; the values are scanned again on loading. The
        // cast to py::object gives both arms of the conditional one common type.
        return py::make_tuple(py::bytes(t.bytes()), t.file().empty() ? py::object(py::none()) : py::str(path_text(t.file())));
      },
      [](const py::object& state) {
        // The table's bytes alone: a table pickled before it kept its path.
        if (py::isinstance<py::bytes>(state)) return Table(state.cast<std::string>());
        const auto t = state.cast<py::tuple>();
        if (t.size() != 2) throw std::runtime_error("servosim.Table: not a pickled table");
        const fs::path file = t[1].is_none() ? fs::path() : fs::path(t[1].cast<std::string>());
        return Table(t[0].cast<std::string>(), file);
      }));
  for (const ParamRow& row : kParamRows) {
    // The lambda outlives this loop, so it captures a pointer to the row itself, by value; the
    // rows of kParamRows must stay in place as long as the module is loaded.
    const ParamRow* r = &row;
    std::string doc = std::string(row.name) + ": " + std::string(row.meaning);
    if (!row.unit.empty()) doc += " (" + std::string(row.unit) + ")";
    table.def_property_readonly(
        attribute_name(row).c_str(), [r](const Table& t) { return t.value(*r); }, doc.c_str());
  }

  m.attr("FIELDS") = [] {
    py::list names;
    for (const ParamRow& row : kParamRows) names.append(std::string(row.name));
    // Built as a list and returned as a tuple, so scripts cannot change the shared constant in
    // place.
    return py::tuple(names);
  }();
  m.attr("METRICS") = [] {
    py::list out;
    for (const MetricInfo& info : kMetrics)
      out.append(py::make_tuple(std::string(info.name), std::string(info.unit), std::string(info.meaning)));
    return py::tuple(out);
  }();
  m.attr("RESULTS_HEADER") = py::bytes(kResultsHeader, kResultsHeaderSize);

  m.def("run", &run, py::arg("table"), py::arg("rows"), "T, Y0, IC, Y1 arrays of a run on a fresh block.");
  m.def("metrics", &metrics, py::arg("table"), py::arg("band"), py::arg("tail"), "The loop metrics of a run.");
  // The settings made are thrown away; the call serves only for the InputError it may raise, so a
  // caller can test band and tail before starting longer work.
  m.def("check_settings", [](double band, double tail) { settings_of(band, tail); }, py::arg("band"),
        py::arg("tail"), "Raises InputError with the command line's message if --band or --tail would refuse these.");
  m.def("read_quiet", &read_quiet, py::arg("path"), "Table.read without warnings.");
  m.def("sweep", &sweep, py::arg("table"), py::arg("vary"), py::arg("said"), py::arg("samples"), py::arg("seed"),
        py::arg("jobs"), py::arg("band"), py::arg("tail"), py::arg("strict"), py::arg("csv"),
        "A sweep into the CSV at csv; its columns read back. said: which --vary texts are the user's own (their "
        "doubts said).");
  // The jobs text is not offered as an attribute: tune() and fit() take it as a separate argument
  // and put it into their copy of these texts.
  py::class_<SearchTexts>(m, "SearchTexts")
      .def(py::init<>())
      .def_readwrite("vary", &SearchTexts::vary)
      .def_readwrite("budget", &SearchTexts::budget)
      .def_readwrite("grid", &SearchTexts::grid)
      .def_readwrite("refine", &SearchTexts::refine)
      .def_readwrite("starts", &SearchTexts::starts);
  // Its search member is a SearchTexts, which is registered just above so that pybind11 can
  // convert that attribute.
  py::class_<TuneTexts>(m, "TuneTexts")
      .def(py::init<>())
      .def_readwrite("search", &TuneTexts::search)
      .def_readwrite("minimize", &TuneTexts::minimize)
      .def_readwrite("subject_to", &TuneTexts::subject_to)
      .def_readwrite("robust", &TuneTexts::robust)
      .def_readwrite("samples", &TuneTexts::samples)
      .def_readwrite("seed", &TuneTexts::seed)
      .def_readwrite("quantile", &TuneTexts::quantile);
  m.def("tune", &tune, py::arg("table"), py::arg("texts"), py::arg("jobs"), py::arg("band"), py::arg("tail"),
        py::arg("strict"), py::arg("csv"), "servosim tune into the CSV at csv: the outcome and the CSV's columns.");
  m.def("fit", &fit, py::arg("table"), py::arg("texts"), py::arg("jobs"), py::arg("trace"), py::arg("shown"),
        py::arg("strict"), py::arg("csv"), "servosim fit into the CSV at csv: the outcome and the CSV's columns.");
  m.def(
      "shortest",
      [](double v) { return real_text(v); }, py::arg("value"),
      "The shortest text that reads back as the same double, as the sweep's CSV writes it.");
  m.def(
      "fixed6",
      [](double v) {
        char buffer[kFixed6MaxChars];
        // The string is built from the length format_fixed6 returns, so it does not depend on a
        // terminating zero in the buffer.
        return std::string(buffer, format_fixed6(v, buffer));
      },
      py::arg("value"), "The value as \"%f\" prints it in a results table.");
}
