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

// `text` in lines of at most `width` characters for a terminal, each after
// the first indented by `indent` blanks, broken only at a blank between two
// other characters (so that joining the lines with one blank gives `text`
// again); a word longer than a line stays whole. The lines are joined by
// line ends, with none after the last.
std::string wrapped(const std::string& text, std::size_t width, std::size_t indent);

// The width servosim keeps its own text within.
inline constexpr std::size_t kTextWidth = 100;

}  // namespace servosim::cli
