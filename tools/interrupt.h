// Ctrl-C (SIGINT) while servosim works, and SIGTERM (a batch system
// cancelling a job, or its time limit) alike. A command that can stop
// cleanly asks interrupted() between pieces of its work, removes what it
// had begun to write and calls end_interrupted(). While work it cannot
// stop is in progress (drawing a picture), or at a second signal, the
// program ends at once: the temporary files of its writers (WholeFile)
// and the files named to on_interrupt() are removed, the line is printed,
// and the program ends as the (first) signal ends it. A deployed library's
// main2_2, which cannot be stopped either, is watched by another thread,
// which removes the library's temporary files and ends the program
// (end_interrupted_now).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace servosim::cli {

// Catches SIGINT and SIGTERM from now on. `line` is printed on stderr when
// the program ends because of one; `files` (at most two) are removed when
// it ends at once.
void on_interrupt(const std::string& line, std::initializer_list<std::filesystem::path> files = {});

// Whether Ctrl-C has been pressed (or SIGTERM has come).
bool interrupted();

// With false, a Ctrl-C from now on ends the program at once (and so does
// one that came before); with true, it only sets interrupted().
void cooperative(bool yes);

// Prints the line and ends the program as the signal does by default, so
// that a calling shell sees the interruption (a loop stops).
[[noreturn]] void end_interrupted();

// As a second signal does: removes the temporary files and the files named
// to on_interrupt(), prints the line and ends the program as the signal does.
[[noreturn]] void end_interrupted_now();

}  // namespace servosim::cli
