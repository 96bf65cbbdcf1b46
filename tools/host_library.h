// Running a deployed library the way a host program does: load it at run
// time, make the working folder current, call main2_2, restore.
#pragma once

#include <filesystem>
#include <string>

namespace servosim::cli {

// Loads the shared library `library` (dlopen, or LoadLibrary on Windows),
// changes the current directory to `dir` (unless empty), calls the
// library's main2_2, changes back and unloads the library. Returns an empty
// string on success, otherwise "<file>: <what failed>: <reason>".
std::string call_main2_2(const std::filesystem::path& library, const std::filesystem::path& dir);

}  // namespace servosim::cli
