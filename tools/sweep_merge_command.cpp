// servosim sweep merge -o FILE SHARD_FILE_OR_DIR...
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "interrupt.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

// An optional output keeps a missing -o apart from an empty one: the first falls back to the
// shards' own name, the second is refused.
struct MergeArguments {
  std::optional<std::string> output;  // absent: the results the shards are named for
  std::vector<std::string> pieces;
};

int merge(const MergeArguments& args) {
  if (args.output && args.output->empty()) return fail("-o '': the file's name is empty");
  std::vector<fs::path> arguments;
  for (const std::string& a : args.pieces) arguments.push_back(path_from_argument(a));
  std::vector<MergeProblem> problems;
  // Faults found while listing the files go into `problems` and don't return at once, so that the
  // loop at the end can print them all together.
  const std::vector<fs::path> pieces = shard_files(arguments, problems);
  // Without -o, the results the shards are named for, as the sweep named
  // them: DIR/sweep.csv for DIR/sweep.csv.shard-K-of-N.
  fs::path results;
  if (args.output) {
    results = path_from_argument(*args.output);
  } else {
    // With problems already known, `results` stays empty and the merge below is skipped. Otherwise
    // the first piece alone decides the name: study.csv.shard-0-of-4 gives study.csv.
    if (problems.empty() && pieces.empty()) return fail("no shard files given");
    if (problems.empty()) results = results_of_shard_file(pieces.front());
    if (problems.empty() && results.empty())
      return fail(display(pieces.front()) + ": not named as a shard file (FILE.shard-K-of-N), so it names no "
                  "results: give them with -o FILE");
  }
  MergeOutcome outcome;
  // Each piece is tested by itself, before anything is written, so that the results can't replace
  // a shard they are made from.
  for (const fs::path& piece : pieces)
    if (const std::string e = output_is_input(results, {piece}); !e.empty()) return fail(e);
  if (args.output) {
    if (const std::string e = csv_name_problem(*args.output); !e.empty()) return fail(e);
  }
  if (problems.empty()) {
    // Quick enough to end at once at a Ctrl-C: the temporary file goes.
    on_interrupt(std::string(kProgram) + ": " + display(results) + ": the merge was interrupted: no results written\n");
    cooperative(false);
    outcome = merge_shards(pieces, results);
    // `problems` was empty here, so the merge's own list can take its place and share the
    // reporting below.
    problems = outcome.problems;
  }
  if (problems.empty()) {
    print(integer_text(outcome.cases) + (outcome.cases == 1 ? " case" : " cases") + " from " +
          integer_text(outcome.shards) + (outcome.shards == 1 ? " shard" : " shards") + " written to " +
          display(results) + "\n");
    return 0;
  }
  // The loop variable has to be a reference: the test for the last problem compares addresses, and
  // a copy would never match. The system's error text is added to that last line only, so with
  // three problems the third carries it.
  for (const MergeProblem& p : problems) {
    std::string line = (p.file.empty() ? "" : display(p.file) + ": ") + p.what;
    if (&p == &problems.back() && outcome.error != 0) line += ": " + error_text(outcome.error);
    fail(line);
  }
  return 1;
}

}  // namespace

// The options write into a MergeArguments when the command line is parsed, after this function has
// returned, so that struct lives on the heap. `status` is held by reference and must outlive the
// parse.
CLI::App* setup_sweep_merge(CLI::App& sweep, int& status) {
  auto args = std::make_shared<MergeArguments>();
  CLI::App* sub = sweep.add_subcommand(
      "merge", "Put the shard files of a sharded sweep together into the results the whole sweep writes");
  sub->add_option("-o,--output", args->output,
                  "The results, CSV (default: the name of the first shard file without .shard-K-of-N)")
      ->type_name("FILE");
  sub->add_option("SHARD_FILE_OR_DIR", args->pieces, "The shard files (FILE.shard-K-of-N), or folders holding them")
      ->required();
  sub->footer(
      "Checks that every shard file is complete and of one study (the same base table, --vary, --samples,\n"
      "--seed, --band, --tail and program), that the shards 0 to N - 1 are each there once, so that every\n"
      "case is there exactly once; then writes FILE, the same bytes as the sweep without --shard writes,\n"
      "only when complete. A folder stands for the files in it whose names end in .shard-K-of-N.\n"
      "\n"
      "Example:\n"
      "  servosim sweep merge -o study.csv shards/\n"
      "  servosim sweep merge study.csv.shard-*-of-16     (writes study.csv)\n"
      "\n"
      "Exit status: 0 when FILE is written; 1 otherwise, with one line on stderr for each missing shard\n"
      "(or list of them), each case there twice, piece of another study, piece that is truncated or\n"
      "damaged; FILE is then not written.");
  // Capturing `args` by value shares its ownership, which keeps the options' targets alive as long
  // as the callback.
  sub->callback([args, &status] { status = merge(*args); });
  return sub;
}

}  // namespace servosim::cli
