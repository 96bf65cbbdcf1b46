/*
 * Builds the whole text about a table's warnings before printing it in one call, and turns a
 * --strict refusal into the exit status that the command returns.
 */
#include "table_warnings.h"

#include "case_path.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {

namespace fs = std::filesystem;

void print_table_warnings(const fs::path& dir, const std::vector<Warning>& warnings) {
  if (warnings.empty()) return;
  const std::string prefix = std::string(kProgram) + ": " + display(dir / kParamFileName) + ": warning: ";
  std::string text;
  // Three warnings give three full lines; four give a single line with the number 4 and the check
  // command to run.
  if (warnings.size() <= kWarningsShown) {
    for (const Warning& w : warnings) text += prefix + warning_text(w) + "\n";
  } else {
    // An empty folder argument leaves the suggested command as plain `servosim check`.
    const std::string folder = folder_argument(dir);
    text = prefix + integer_text(static_cast<std::int64_t>(warnings.size())) +
           " warnings about the table: see `servosim check" + (folder.empty() ? "" : " " + folder) + "`\n";
  }
  print_error(text);
}

int strict_failure(const fs::path& dir, std::size_t count, const std::string& nothing) {
  return fail(strict_text(display(dir / kParamFileName), count) + ": " + nothing);
}

}  // namespace servosim::cli
