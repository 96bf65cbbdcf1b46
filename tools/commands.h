// The subcommands of servosim. Each one adds itself to the program's parser
// (its subcommand, its options and their help) and runs as that
// subcommand's callback, leaving its exit status in `status`: 0 on success,
// 1 on failure after one line "servosim: <file>: <reason>" on stderr.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace servosim::cli {

void setup_run(CLI::App& app, int& status);
void setup_check(CLI::App& app, int& status);
void setup_plot(CLI::App& app, int& status);
void setup_init(CLI::App& app, int& status);
void setup_sweep(CLI::App& app, int& status);
void setup_tune(CLI::App& app, int& status);
void setup_fit(CLI::App& app, int& status);
void setup_help(CLI::App& app, int& status);
// The exit status of tune and fit when no case is feasible.
inline constexpr int kNoFeasibleCase = 3;

// `sweep merge`, a subcommand of sweep; returns it.
CLI::App* setup_sweep_merge(CLI::App& sweep, int& status);

// Says that `name` is no command of `app`, with the nearest that is, and
// returns the exit status of a failure.
int unknown_command(const CLI::App& app, const std::string& name);

// The one of `names` that `word` was most likely meant to be (within two
// edits, or the only one it begins), or "" for none; its first `skip`
// characters do not count towards its length.
std::string nearest_word(const std::string& word, const std::vector<std::string>& names, std::size_t skip);

// The names of the subcommands of `app` in the order they were set up;
// with `nested`, theirs too ("sweep merge").
std::vector<std::string> command_names(const CLI::App& app, bool nested);

// "a, b, c and d" (or another last joiner).
std::string word_list(const std::vector<std::string>& words, const std::string& last_joiner);

// The spellings of a command's options: "--metrics", "-o".
std::vector<std::string> command_option_names(const CLI::App& command);

}  // namespace servosim::cli
