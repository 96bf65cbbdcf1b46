#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

namespace servosim::cli {
namespace {

using Char = std::filesystem::path::value_type;
constexpr std::size_t kMaxPath = 4096;

// Only these are touched by the handler: flags, and a line and file names
// written before the handler is installed.
volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_signal = SIGINT;  // the one that came
volatile std::sig_atomic_t g_cooperative = 1;
char g_line[1024];
std::size_t g_line_size = 0;
Char g_files[2][kMaxPath];

// The temporary files that this program's writers have open, for the
// handler to remove: a slot is free (0), being filled or emptied (1) or
// holds a name (2). Lock-free atomics only, which a handler may read.
constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> state{0};
  Char name[kMaxPath];
};
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

class Temporaries final : public TemporaryFiles {
 public:
  void created(const std::filesystem::path& temporary) noexcept override {
    const auto& native = temporary.native();
    if (native.size() >= kMaxPath) return;  // left to the next writer's cleaning
    for (Slot& slot : g_slots) {
      int free = 0;
      if (!slot.state.compare_exchange_strong(free, 1)) continue;
      std::memcpy(slot.name, native.c_str(), (native.size() + 1) * sizeof(Char));
      slot.state.store(2);
      return;
    }
  }
  void gone(const std::filesystem::path& temporary) noexcept override {
    for (Slot& slot : g_slots) {
      if (slot.state.load() != 2 || temporary.native() != slot.name) continue;
      int held = 2;
      if (slot.state.compare_exchange_strong(held, 1)) {
        slot.name[0] = 0;
        slot.state.store(0);
      }
      return;
    }
  }
};
Temporaries g_temporaries;

void unlink_native(const Char* file) {
#ifdef _WIN32
  _wunlink(file);
#else
  ::unlink(file);
#endif
}

void write_line() {
#ifdef _WIN32
  (void)_write(2, g_line, static_cast<unsigned>(g_line_size));
#else
  (void)!::write(2, g_line, g_line_size);
#endif
}

// Ends the program as the signal that came (SIGINT unless SIGTERM) does by
// default.
[[noreturn]] void raise_default() {
  const int sig = g_signal;
  std::signal(sig, SIG_DFL);
#ifndef _WIN32
  // Within the handler the signal is blocked: it would wait for the return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
  std::raise(sig);
  std::_Exit(128 + sig);  // where raising did not end the program
}

[[noreturn]] void die_now() {
  for (Slot& slot : g_slots)
    if (slot.state.load() == 2) unlink_native(slot.name);
  for (const Char* file : g_files)
    if (file[0] != 0) unlink_native(file);
  write_line();
  raise_default();
}

extern "C" void on_signal(int sig) {
  if (g_cooperative && !g_interrupted) {
    g_interrupted = 1;
    g_signal = sig;
    std::signal(sig, on_signal);  // where the handler is reset on entry
    return;
  }
  if (!g_interrupted) g_signal = sig;
  die_now();
}

}  // namespace

void on_interrupt(const std::string& line, std::initializer_list<std::filesystem::path> files) {
  g_line_size = line.size() < sizeof g_line ? line.size() : sizeof g_line;
  std::memcpy(g_line, line.data(), g_line_size);
  std::size_t k = 0;
  for (const std::filesystem::path& file : files) {
    if (k == 2) break;
    const auto& native = file.native();
    if (native.size() >= kMaxPath) continue;
    std::memcpy(g_files[k], native.c_str(), (native.size() + 1) * sizeof(Char));
    ++k;
  }
  for (; k < 2; ++k) g_files[k][0] = 0;
  watch_temporaries(&g_temporaries);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

bool interrupted() { return g_interrupted != 0; }

void cooperative(bool yes) {
  g_cooperative = yes ? 1 : 0;
  if (!yes && g_interrupted) die_now();
}

void end_interrupted() {
  write_line();
  raise_default();
}

void end_interrupted_now() { die_now(); }

}  // namespace servosim::cli
