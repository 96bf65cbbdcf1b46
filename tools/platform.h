// The few operating-system services the command-line host needs, with one
// branch for POSIX and one for Windows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace servosim::cli {

// The program's arguments as UTF-8 (on Windows taken from the wide command
// line, so that any file name survives; elsewhere as given).
std::vector<std::string> program_arguments(int argc, char** argv);

// A path from an argument as program_arguments returns it.
std::filesystem::path path_from_argument(const std::string& text);

// A path as text for messages: UTF-8 on Windows, the native bytes elsewhere.
std::string display(const std::filesystem::path& path);

// The text for an errno value.
std::string error_text(int error);

bool stderr_is_terminal();

// The processors this process may run on (its affinity mask where the
// system has one, as a batch system sets it), at least 1.
int usable_cores();

// Runs `work` on this thread while another calls `tick` every `period_ms`
// milliseconds, the first time one period after the start; returns once
// `work` has returned and `tick` will not be called again. Ctrl-C is left
// to this thread.
void run_watched(const std::function<void()>& work, const std::function<void()>& tick, int period_ms);

// Creates `file` with `bytes` as its content, failing with EEXIST when
// anything already has that name (checked and created in one step).
// Returns 0 or the errno of the failure; a file that could not be written
// completely is removed. Once it returns 0 the file is on the disk (synced,
// and its folder).
int create_new_file(const std::filesystem::path& file, const std::string& bytes);

#ifndef _WIN32
// The file of the program this process runs (from /proc/self/exe; empty
// where the system does not say).
std::filesystem::path own_program();

// Replaces this process by `program` run with `args` (args[0] its name):
// returns only on failure, with its errno.
int replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);
#endif

}  // namespace servosim::cli
