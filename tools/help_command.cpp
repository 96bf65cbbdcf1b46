// servosim help [COMMAND], and what servosim says of a command it does not
// know.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "report.h"

namespace servosim::cli {
namespace {

// The edit distance between two words, a swap of two neighbours counting
// as one edit ("chekc" is one from "check").
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> command_names(const CLI::App& app, bool nested) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
    if (nested)
      for (const std::string& inner : command_names(*sub, true)) names.push_back(sub->get_name() + " " + inner);
  }
  return names;
}

std::string word_list(const std::vector<std::string>& words, const std::string& last_joiner) {
  std::string list;
  for (std::size_t k = 0; k < words.size(); ++k)
    list += (k == 0 ? "" : k + 1 == words.size() ? " " + last_joiner + " " : ", ") + words[k];
  return list;
}

std::string nearest_word(const std::string& word, const std::vector<std::string>& names, std::size_t skip) {
  // The nearest name within two edits (and nearer than the word is long,
  // its first `skip` characters, the dashes of an option, not counted), or
  // the one name that begins with the word.
  std::string nearest;
  std::size_t best = 3;
  for (const std::string& n : names) {
    const std::size_t d = distance(word, n);
    if (d < best && d + skip < word.size()) best = d, nearest = n;
  }
  if (nearest.empty()) {
    std::vector<std::string> starting;
    for (const std::string& n : names)
      if (word.size() > skip && n.rfind(word, 0) == 0) starting.push_back(n);
    if (starting.size() == 1) nearest = starting.front();
  }
  return nearest;
}

int unknown_command(const CLI::App& app, const std::string& name) {
  const std::vector<std::string> names = command_names(app, false);
  const std::string nearest = nearest_word(name, names, 0);
  std::string text = "unknown command '" + name + "'";
  if (!nearest.empty()) return fail(text + ": did you mean '" + nearest + "'? (servosim help lists the commands)");
  return fail(text + ": the commands are " + word_list(names, "and") + " (servosim help tells more)");
}

std::vector<std::string> command_option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : option->get_snames()) names.push_back("-" + n);
  }
  return names;
}

void setup_help(CLI::App& app, int& status) {
  auto command = std::make_shared<std::vector<std::string>>();
  CLI::App* sub = app.add_subcommand("help", "Show the usage of servosim, or of one command");
  // The commands set up before this one, and their own subcommands.
  sub->add_option("COMMAND", *command, "The command to tell about: " + word_list(command_names(app, true), "or"));
  sub->footer(
      "Examples:\n"
      "  servosim help\n"
      "  servosim help run     (the same as servosim run --help)");
  sub->callback([&app, command, &status] {
    if (command->empty()) {
      // The program's own help: not the help of the command being run,
      // which is this one.
      print(app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal));
      status = 0;
      return;
    }
    // The command named by the words, a subcommand of the one before.
    const CLI::App* at = &app;
    std::string words = kProgram;
    for (const std::string& word : *command) {
      const CLI::App* next = nullptr;
      for (const CLI::App* s : at->get_subcommands([](const CLI::App*) { return true; }))
        if (s->get_name() == word) next = s;
      if (next == nullptr) {
        status = unknown_command(*at, word);
        return;
      }
      if (at != &app) words += " " + at->get_name();
      at = next;
    }
    print(at->help(words));
    status = 0;
  });
}

}  // namespace servosim::cli
