// The subcommands of servosim. Each one adds itself to the program's parser
// (its subcommand, its options and their help) and runs as that
// subcommand's callback, leaving its exit status in `status`: 0 on success,
// 1 on failure after one line "servosim: <file>: <reason>" on stderr.
#pragma once

namespace CLI {
class App;
}

namespace servosim::cli {

void setup_run(CLI::App& app, int& status);
void setup_check(CLI::App& app, int& status);
void setup_plot(CLI::App& app, int& status);
void setup_init(CLI::App& app, int& status);
void setup_sweep(CLI::App& app, int& status);

}  // namespace servosim::cli
