// servosim: runs, checks and plots the position-loop simulation from the
// command line, with the built-in core or through a deployed library.
#include <CLI/CLI.hpp>

#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

int main_utf8(const std::vector<std::string>& args) {
  CLI::App app{
      "servosim: single-axis position-loop simulation.\n"
      "Reads the parameter table IN_FM.txt in a folder and writes the results table OUT_M.xls there,\n"
      "exactly as the library's main2_2 does.",
      kProgram};
  app.require_subcommand(1);
  app.footer("Exit status: 0 on success, 1 on any failure (one line on stderr).");

  int status = 0;
  setup_run(app, status);
  setup_check(app, status);
  setup_plot(app, status);
  setup_init(app, status);
  setup_sweep(app, status);

  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    return fail(what + " (servosim --help shows the usage)");
  }
  return status;
}

}  // namespace
}  // namespace servosim::cli

int main(int argc, char** argv) {
  try {
    return servosim::cli::main_utf8(servosim::cli::program_arguments(argc, argv));
  } catch (const std::exception& e) {
    return servosim::cli::fail(e.what());
  }
}
