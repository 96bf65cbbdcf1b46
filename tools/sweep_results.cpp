/*
 * Reads a sweep's CSV in two passes over the file: open() checks the header and builds the column
 * list, then read() goes through the rows and stores the numbers of the columns asked for. Both
 * passes take their records from Records, which feeds pieces of the file to csv_record() and reads
 * on whenever a record is cut off at the end of the buffer. open() has to succeed before read(),
 * because the rows are checked against its columns. Failures come back as text, and an empty
 * string means success.
 */
#include "sweep_results.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include "platform.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The size of one read, 1 MiB. The buffer grows beyond it only by the unfinished record carried
// over from the piece before.
constexpr std::size_t kChunk = 1 << 20;

// Only ASCII letters change, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A field as a message shows it: quoted, shortened when long.
std::string field_text(const std::string& field) {
  constexpr std::size_t kLongest = 40;
  return "\"" + (field.size() > kLongest ? field.substr(0, kLongest) + "..." : field) + "\"";
}

std::string metric_names() {
  std::string names;
  for (const MetricInfo& m : kMetrics) names += (names.empty() ? "" : ", ") + std::string(m.name);
  return names;
}

// The whole field as a finite number, in the syntax of the table's cells.
bool whole_number(const std::string& field, double& value) {
  // A leading space is refused here, before the parser sees the field. The end pointer then has to
  // reach the field's end, so "1.5x" fails, and a value that isn't finite is refused too.
  if (field.empty() || is_space(field.front())) return false;
  const char* end = nullptr;
  value = parse_real(field.c_str(), &end);
  return end == field.c_str() + field.size() && std::isfinite(value);
}

// The file read in pieces, record by record.
class Records {
 public:
  explicit Records(const fs::path& file) : in_(file, std::ios::binary) {}
  bool opened() const { return static_cast<bool>(in_); }

  // The next record into `fields`: true; false at the end of the file or on
  // a failure (`problem` set). `line` is the line the record starts on.
  bool next(std::vector<std::string>& fields, std::string& problem) {
    // Tries to parse a record from `at_` and, if it is incomplete, reads another piece and parses
    // the same record again from its start. `at_` moves only once a whole record has been read.
    for (;;) {
      if (at_ == text_.size() && final_) return false;
      std::size_t at = at_;
      if (csv_record(text_, final_, at, fields, problem)) {
        line_ = next_line_;
        for (std::size_t k = at_; k < at; ++k) next_line_ += text_[k] == '\n' ? 1 : 0;
        if (at == text_.size() && text_[at - 1] != '\n') ++next_line_;
        at_ = at;
        return true;
      }
      if (!problem.empty()) {
        line_ = next_line_;
        return false;
      }
      if (!more(problem)) return false;
    }
  }
  std::int64_t line() const { return line_; }

 private:
  // Reads the next piece after what is left of the text.
  bool more(std::string& problem) {
    // Drops the records already handed out and moves the unfinished one to the front, so `at_`
    // must go back to 0 with it.
    text_.erase(0, at_);
    at_ = 0;
    const std::size_t had = text_.size();
    text_.resize(had + kChunk);
    // Cleared first so that a failure can't be reported with an older error's text.
    errno = 0;
    in_.read(text_.data() + had, static_cast<std::streamsize>(kChunk));
    text_.resize(had + static_cast<std::size_t>(in_.gcount()));
    if (in_.bad()) {
      problem = "cannot read the sweep's results: " + error_text(errno != 0 ? errno : EIO);
      return false;
    }
    // A file that exactly fills the last piece doesn't show its end yet; the next read then brings
    // 0 bytes and sets this.
    if (in_.eof()) final_ = true;
    if (first_) {
      first_ = false;
      // A spreadsheet's UTF-8 byte-order mark.
      if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) text_.erase(0, 3);
    }
    return true;
  }

  std::ifstream in_;
  std::string text_;
  std::size_t at_ = 0;
  bool final_ = false, first_ = true;
  // `line_` is where the latest record starts, `next_line_` where the one after it will.
  std::int64_t line_ = 0, next_line_ = 1;
};

}  // namespace

std::string column_title(const SweepColumn& column) {
  return column.unit.empty() ? column.name : column.name + " (" + column.unit + ")";
}

// `at` is written only on success, so a caller can repeat the call with more text. `fields` may
// hold part of a record after a false return. An empty line gives one empty field, and "a," gives
// two.
bool csv_record(std::string_view text, bool final, std::size_t& at, std::vector<std::string>& fields,
                std::string& problem) {
  problem.clear();
  fields.clear();
  std::size_t k = at;
  std::string field;
  for (;;) {
    // One field, from k.
    field.clear();
    if (k < text.size() && text[k] == '"') {
      ++k;
      for (;;) {
        const std::size_t quote = text.find('"', k);
        if (quote == std::string_view::npos) {
          if (final) problem = "a quoted field has no closing quote";
          return false;
        }
        field.append(text.substr(k, quote - k));
        k = quote + 1;
        // A quote at the very end of the buffer may be the first half of a doubled one, so the
        // next character is needed to decide.
        if (k == text.size() && !final) return false;
        if (k < text.size() && text[k] == '"') {
          field += '"';
          ++k;
          continue;
        }
        break;
      }
      if (k < text.size() && text[k] != ',' && text[k] != '\r' && text[k] != '\n') {
        problem = "text after the closing quote of a field";
        return false;
      }
    } else {
      const std::size_t end = text.find_first_of(",\r\n\"", k);
      if (end != std::string_view::npos && text[end] == '"') {
        problem = "a quote inside a field that does not start with one";
        return false;
      }
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      field.append(text.substr(k, stop - k));
      k = stop;
    }
    fields.push_back(field);
    if (k == text.size()) {
      // The field may go on in the next piece: "12" could be the start of "125".
      if (!final) return false;
      at = k;
      return true;
    }
    if (text[k] == ',') {
      ++k;
      continue;
    }
    if (text[k] == '\r') {
      // A line feed may still follow in the next piece; ending the record here would turn it into
      // an extra empty line. A CR without LF ends the record as well.
      if (k + 1 == text.size() && !final) return false;
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    }
    at = k + 1;
    return true;
  }
}

std::string SweepResults::open(const fs::path& file) {
  file_ = file;
  columns_.clear();
  values_.clear();
  rows_ = 0;
  Records records(file);
  const std::string name = display(file);
  if (!records.opened()) return name + ": cannot open the sweep's results: " + error_text(errno != 0 ? errno : ENOENT);
  std::vector<std::string> header;
  std::string problem;
  if (!records.next(header, problem)) {
    if (!problem.empty()) return name + ": " + problem;
    return name + ": not a sweep's results: the file is empty";
  }
  const std::string expected =
      " (a sweep's results begin with case, the varied fields, then " + metric_names() + ")";
  const std::size_t metrics = kMetrics.size();
  // header[0] exists because a successful csv_record() gives at least one field.
  if (!same_name(header[0], "case"))
    return name + ": not a sweep's results: the first column is " + field_text(header[0]) + expected;
  // The size is tested first, since the subtraction in the loop would wrap around for a shorter
  // header.
  bool ends_in_metrics = header.size() >= metrics + 1;
  for (std::size_t k = 0; ends_in_metrics && k < metrics; ++k)
    ends_in_metrics = same_name(header[header.size() - metrics + k], kMetrics[k].name);
  if (!ends_in_metrics) return name + ": not a sweep's results: the columns do not end in the loop metrics" + expected;
  if (header.size() == metrics + 1)
    return name + ": not a sweep's results: no varied field between case and the metrics" + expected;
  columns_.push_back({"case", SweepColumn::Kind::case_number, "", nullptr});
  // The names between case and the metrics: with M metrics and M + 3 names, k is 1 and 2.
  for (std::size_t k = 1; k + metrics < header.size(); ++k) {
    const ParamRow* row = find_param(header[k]);
    if (row == nullptr)
      return name + ": not a sweep's results: column " + integer_text(static_cast<std::int64_t>(k + 1)) + ", " +
             field_text(header[k]) + ", is no field of the parameter table" + expected;
    // Compared by row, so two spellings of one field count as the same field.
    for (const SweepColumn& c : columns_)
      if (c.row == row) return name + ": not a sweep's results: the field " + std::string(row->name) + " twice";
    columns_.push_back({std::string(row->name), SweepColumn::Kind::field, std::string(row->unit), row});
  }
  for (const MetricInfo& m : kMetrics)
    columns_.push_back({std::string(m.name), SweepColumn::Kind::metric, std::string(m.unit), nullptr});
  return {};
}

// A name known to the parameter table is matched by its row, so another spelling of a field finds
// its column; other names are compared without case.
int SweepResults::find(std::string_view name) const {
  const ParamRow* row = find_param(name);
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (row != nullptr ? columns_[k].row == row : same_name(columns_[k].name, name)) return static_cast<int>(k);
  }
  return -1;
}

std::string SweepResults::names() const {
  std::string names;
  for (const SweepColumn& c : columns_) names += (names.empty() ? "" : ", ") + c.name;
  return names;
}

std::string SweepResults::read(const std::vector<int>& keep) {
  // Each column gets a vector, but those not in `keep` stay empty, so values() has rows only for
  // kept columns. Naming a column twice in `keep` does no harm.
  values_.assign(columns_.size(), {});
  std::vector<bool> kept(columns_.size(), false);
  for (int k : keep) kept[static_cast<std::size_t>(k)] = true;
  rows_ = 0;
  const std::string name = display(file_);
  Records records(file_);
  if (!records.opened()) return name + ": cannot open the sweep's results: " + error_text(errno != 0 ? errno : ENOENT);
  std::vector<std::string> fields;
  std::string problem;
  // The file is opened anew, so the header has to be consumed before the rows.
  records.next(fields, problem);  // the header, read by open()
  while (records.next(fields, problem)) {
    const std::string at = name + ": line " + integer_text(records.line()) + ": ";
    // A line with nothing on it (one empty field) is passed over.
    if (fields.size() == 1 && fields[0].empty()) continue;
    if (fields.size() != columns_.size())
      return at + integer_text(static_cast<std::int64_t>(fields.size())) + " fields where the header has " +
             integer_text(static_cast<std::int64_t>(columns_.size()));
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      if (!kept[k]) continue;
      // Stays NaN for an empty metric, so that each kept column has one entry a row and the
      // indexes agree across columns.
      double v = kNaN;
      if (fields[k].empty()) {
        if (columns_[k].kind != SweepColumn::Kind::metric)
          return at + columns_[k].name + " is empty (a sweep writes every case's number and values)";
      } else if (!whole_number(fields[k], v)) {
        return at + columns_[k].name + ": " + field_text(fields[k]) + " is not a number";
      }
      values_[k].push_back(v);
    }
    ++rows_;
  }
  // The loop ends both at the end of the file and at a failure; only `problem` tells them apart.
  if (!problem.empty()) return name + ": line " + integer_text(records.line()) + ": " + problem;
  return {};
}

}  // namespace servosim::cli
