// servosim: runs, checks and plots the position-loop simulation from the
// command line, with the built-in core or through a deployed library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"

namespace servosim::cli {

int fail(const std::string& text) {
  const std::string line = std::string(kProgram) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

namespace {

int main_utf8(std::vector<std::string> args) {
  CLI::App app{
      "servosim: single-axis position-loop simulation.\n"
      "Reads the parameter table IN_FM.txt in a folder and writes the results table OUT_M.xls there,\n"
      "exactly as the library's main2_2 does.",
      kProgram};
  app.require_subcommand(1);
  app.footer("Exit status: 0 on success, 1 on any failure (one line on stderr).");

  std::string run_dir, run_lib;
  CLI::App* run = app.add_subcommand("run", "Run the simulation: DIR/IN_FM.txt -> DIR/OUT_M.xls");
  run->add_option("DIR", run_dir, "Folder holding IN_FM.txt (default: the current folder)");
  run->add_option("--lib", run_lib,
                  "Run through this shared library's main2_2 (libservosim.so, servosim.dll) "
                  "instead of the built-in core, loaded as a host loads it");

  std::string check_dir;
  bool strict = false;
  CLI::App* check = app.add_subcommand(
      "check", "Show how the library reads DIR/IN_FM.txt, line by line, and warn about doubtful cells");
  check->add_option("DIR", check_dir, "Folder holding IN_FM.txt (default: the current folder)");
  check->add_flag("--strict", strict, "Exit with status 1 when there is any warning");

  std::string plot_dir, plot_out;
  CLI::App* plot = app.add_subcommand(
      "plot", "Draw DIR/OUT_M.xls: displacement, velocity and current against time");
  plot->add_option("DIR", plot_dir, "Folder holding OUT_M.xls (default: the current folder)");
  plot->add_option("-o,--output", plot_out, "Picture to write, .png or .svg (default: DIR/OUT_M.png)");

  std::string init_dir;
  CLI::App* init = app.add_subcommand("init", "Write a commented example IN_FM.txt into DIR (never over one)");
  init->add_option("DIR", init_dir, "Folder to write IN_FM.txt in (default: the current folder)");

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

  if (run->parsed()) {
    RunOptions o;
    o.dir = path_from_argument(run_dir);
    if (!run_lib.empty()) o.library = path_from_argument(run_lib);
    return run_command(o);
  }
  if (check->parsed()) return check_command({path_from_argument(check_dir), strict});
  if (plot->parsed()) {
    PlotOptions o;
    o.dir = path_from_argument(plot_dir);
    if (!plot_out.empty()) o.output = path_from_argument(plot_out);
    return plot_command(o);
  }
  return init_command({path_from_argument(init_dir)});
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
