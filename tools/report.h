// How servosim speaks: every failure is one line "servosim: <file>: <reason>"
// on stderr with exit status 1; warnings are lines of the same form.
#pragma once

#include <cstddef>
#include <string>

namespace servosim::cli {

inline constexpr const char* kProgram = "servosim";

// Prints "servosim: <text>" on stderr and returns 1, the exit status of a
// failure.
int fail(const std::string& text);

// Writes `text` as it is to stdout or stderr, at once.
void print(const std::string& text);
void print_error(const std::string& text);

// `text` with spaces after it up to `width` characters: a column of a
// table printed for reading.
std::string padded(std::string text, std::size_t width);

}  // namespace servosim::cli
