// servosim: runs, checks and plots the position-loop simulation from the
// command line, with the built-in core or through a deployed library.
//
// Built twice where PLplot is found: servosim itself, whose plot command
// hands over to servosim-plot beside it (SERVOSIM_PLOT_PROGRAM), and
// servosim-plot, this file with the plot command alone (SERVOSIM_PLOT_ONLY)
// and the drawing, so that PLplot and the libraries it brings are loaded by
// plot alone and every other command starts without them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

#ifdef SERVOSIM_PLOT_PROGRAM
// servosim plot ARGS is servosim-plot plot ARGS, from the same folder.
int run_plot_program(const std::vector<std::string>& args) {
  const std::filesystem::path self = own_program();
  const std::filesystem::path program =
      self.empty() ? std::filesystem::path(SERVOSIM_PLOT_PROGRAM) : self.parent_path() / SERVOSIM_PLOT_PROGRAM;
  const int error = replace_process(program, args);
  return fail("plot: cannot start " + display(program) + ": " + error_text(error));
}
#endif

// The subcommand that the arguments name, if any: the innermost one
// (sweep merge) where one has subcommands of its own.
const CLI::App* named_command(const CLI::App& app, const std::vector<std::string>& args, std::size_t from = 1) {
  for (std::size_t k = from; k < args.size(); ++k)
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      if (sub->get_name() == args[k]) {
        const CLI::App* inner = named_command(*sub, args, k + 1);
        return inner != nullptr ? inner : sub;
      }
  return nullptr;
}

// "sweep merge" for the subcommand merge of sweep.
std::string command_words(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  if (parent == nullptr || parent->get_parent() == nullptr) return command.get_name();
  return command_words(*parent) + " " + command.get_name();
}

int main_utf8(const std::vector<std::string>& args) {
  CLI::App app{
      "servosim: single-axis position-loop simulation.\n"
      "Reads the parameter table IN_FM.txt in a folder and writes the results table OUT_M.xls there,\n"
      "exactly as the library's main2_2 does.",
      kProgram};
  app.require_subcommand(1);
  // A path that begins with '/' is a path on Windows too, not an option:
  // options are spelt -x and --name everywhere (the subcommands inherit it).
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string(kProgram) + " " + SERVOSIM_VERSION,
                       "Print the version and exit");
  app.footer(
      "A command takes the folder of a case, DIR (default: the current folder); run, check and init also\n"
      "take the path of its IN_FM.txt. servosim help COMMAND, or servosim COMMAND --help, tells more.\n"
      "\n"
      "Example:\n"
      "  servosim init case && servosim check case && servosim run case && servosim plot case\n"
      "\n"
      "Exit status: 0 on success, 1 on any failure (one line on stderr).");

  int status = 0;
#ifndef SERVOSIM_PLOT_ONLY
  setup_run(app, status);
  setup_check(app, status);
#endif
  setup_plot(app, status);
#ifndef SERVOSIM_PLOT_ONLY
  setup_init(app, status);
  setup_sweep(app, status);
  setup_tune(app, status);
  setup_fit(app, status);
  setup_help(app, status);
#endif

  // A first word that is no command is a mistyped one, not a stray
  // argument.
  if (args.size() < 2)
    return fail("no command given: " + word_list(command_names(app, false), "or") + " (servosim help tells more)");
#ifndef SERVOSIM_PLOT_ONLY
  if (!args[1].empty() && args[1][0] != '-' && named_command(app, {args[0], args[1]}) == nullptr)
    return unknown_command(app, args[1]);
#endif
  if (args[1] != "-h" && args[1] != "--help" && args[1] != "--version" && args[1].rfind("-", 0) == 0)
    return fail("unknown option '" + args[1] + "': a command comes first (servosim help lists them)");
#ifdef SERVOSIM_PLOT_PROGRAM
  if (args[1] == "plot") return run_plot_program(args);
#endif

  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    // CLI11 lists the words it did not take in reverse; name them in the
    // order given, and an option nearly spelt as one of the command's by
    // that name.
    const CLI::App* command = named_command(app, args);
    const CLI::App& at = command != nullptr ? *command : app;
    const std::vector<std::string> left = at.remaining(false);
    std::vector<std::string> extras;
    for (std::size_t k = 1; k < args.size(); ++k)
      if (std::find(left.begin(), left.end(), args[k]) != left.end() &&
          std::find(extras.begin(), extras.end(), args[k]) == extras.end())
        extras.push_back(args[k]);
    const std::string words = command != nullptr ? command_words(*command) : "";
    const std::string usage = command != nullptr ? " (servosim " + words + " --help shows its usage)"
                                                 : " (servosim --help shows the usage)";
    const std::string where = command != nullptr ? words + ": " : "";
    for (const std::string& word : extras)
      if (word.size() > 1 && word[0] == '-') {
        const std::string option = word.substr(0, word.find('='));
        const std::string nearest = nearest_word(option, command_option_names(at), option[1] == '-' ? 2 : 1);
        if (!nearest.empty()) return fail(where + "unknown option '" + option + "': did you mean '" + nearest + "'?" + usage);
        return fail(where + "unknown option '" + option + "'" + usage);
      }
    std::string list;
    for (const std::string& word : extras) list += (list.empty() ? "" : " ") + word;
    return fail(where + (extras.size() > 1 ? "the following arguments were not expected: "
                                           : "the following argument was not expected: ") + list + usage);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    // A sentence's first word in lower case, a name (SHARD_FILE) as it is.
    if (what.size() > 1 && what[0] >= 'A' && what[0] <= 'Z' && what[1] >= 'a' && what[1] <= 'z')
      what[0] = static_cast<char>(what[0] - 'A' + 'a');
    const CLI::App* command = named_command(app, args);
    if (command == nullptr) return fail(what + " (servosim --help shows the usage)");
    const std::string words = command_words(*command);
    return fail(words + ": " + what + " (servosim " + words + " --help shows its usage)");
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
