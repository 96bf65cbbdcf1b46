// The subcommands of servosim. Each returns the exit status: 0 on success,
// 1 on failure, after printing one line "servosim: <file>: <reason>" on
// stderr.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace servosim::cli {

inline constexpr const char* kProgram = "servosim";

// Prints "servosim: <text>" on stderr and returns 1.
int fail(const std::string& text);

struct RunOptions {
  std::filesystem::path dir;                    // empty: the current folder
  std::optional<std::filesystem::path> library; // --lib
};
int run_command(const RunOptions& options);

struct CheckOptions {
  std::filesystem::path dir;
  bool strict = false;
};
int check_command(const CheckOptions& options);

struct PlotOptions {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> output;  // default dir/OUT_M.png
};
int plot_command(const PlotOptions& options);

struct InitOptions {
  std::filesystem::path dir;
};
int init_command(const InitOptions& options);

// The commented example table that init writes.
extern const char kExampleTable[];

}  // namespace servosim::cli
