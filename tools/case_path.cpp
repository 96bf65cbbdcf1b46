#include "case_path.h"

#include <system_error>

#include "engine.h"
#include "platform.h"

namespace servosim::cli {

namespace fs = std::filesystem;

namespace {

// Whether the last part of a path is the file name `file`: as the file
// system compares names, so without regard to ASCII case on Windows.
bool names_file(const fs::path& name, const char* file) {
#ifdef _WIN32
  const std::wstring a = name.native(), b = fs::path(file).native();
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
#else
  return name == fs::path(file);
#endif
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

CaseFolder case_folder(const std::string& argument, std::initializer_list<const char*> files) {
  const fs::path path = path_from_argument(argument);
  if (argument.empty()) return {};
  const fs::path name = path.filename();
  std::string names;
  for (const char* file : files) {
    if (names_file(name, file)) return {path.parent_path(), {}};
    names += std::string(names.empty() ? "" : " or ") + file;
  }
  // The library reads only IN_FM.txt, in capitals: in_fm.txt is another
  // file on every system but Windows.
  for (const char* file : files)
    if (lower_ascii(name.string()) == lower_ascii(file))
      return {path, display(path) + ": the file must be named " + file + " (in capitals), the name the library uses: rename it"};

  std::error_code ec;
  if (fs::is_regular_file(path, ec))
    return {path, display(path) + ": not a folder: a case is a folder that holds " + names +
                      "; give that folder (or its " + names + ")"};
  // A name like a table's that is nothing: the table given for its folder,
  // not a folder to look in (nor, for init, to make).
  const std::string ext = lower_ascii(path.extension().string());
  if ((ext == ".txt" || ext == ".xls") && !fs::exists(path, ec))
    return {path, display(path) + ": no such file or folder: a case is a folder that holds " + names +
                      " (looked for " + display(path / *files.begin()) + ")"};
  return {path, {}};
}

bool names_sweep_results(const std::string& argument) {
  const fs::path path = path_from_argument(argument);
  std::string ext = path.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::error_code ec;
  return ext == ".csv" && !fs::is_directory(path, ec);
}

std::string csv_name_problem(const std::string& argument) {
  const fs::path path = path_from_argument(argument);
  const std::string ext = lower_ascii(path.extension().string());
  if (ext.empty() || ext == ".csv") return {};
  return display(path) + ": the results are CSV, not " + path.extension().string() +
         ": give a name ending in .csv (Excel and LibreOffice open it)";
}

std::string folder_argument(const fs::path& dir) {
  const std::string text = display(dir);
  if (text.find_first_of(" \t'\"") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string output_is_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs) {
  for (const std::filesystem::path& input : inputs)
    if (same_file(output, input))
      return display(output) + ": is also an input of this command (" + display(input) + "): nothing written";
  return {};
}

}  // namespace servosim::cli
