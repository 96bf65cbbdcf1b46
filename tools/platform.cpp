#include "platform.h"

#include "engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#ifdef __linux__
#include <sched.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace servosim::cli {

#ifdef _WIN32

namespace {

std::string to_utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
    return args;
  }
  for (int k = 0; k < count; ++k) args.push_back(to_utf8(wide[k]));
  LocalFree(wide);
  return args;
}

std::filesystem::path path_from_argument(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string display(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

int usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

struct Watch {
  const std::function<void()>* tick;
  int period_ms;
  HANDLE done;
};

DWORD WINAPI watch(LPVOID context) {
  const Watch& w = *static_cast<const Watch*>(context);
  while (WaitForSingleObject(w.done, static_cast<DWORD>(w.period_ms)) == WAIT_TIMEOUT) (*w.tick)();
  return 0;
}

}  // namespace

void run_watched(const std::function<void()>& work, const std::function<void()>& tick, int period_ms) {
  Watch w{&tick, period_ms, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = w.done != nullptr ? CreateThread(nullptr, 0, watch, &w, 0, nullptr) : nullptr;
  const auto stop = [&] {
    if (thread != nullptr) {
      SetEvent(w.done);
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    if (w.done != nullptr) CloseHandle(w.done);
  };
  try {
    work();
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

#else

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path path_from_argument(const std::string& text) { return std::filesystem::path(text); }

std::string display(const std::filesystem::path& path) { return path.string(); }

bool stderr_is_terminal() { return isatty(fileno(stderr)) != 0; }

int usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void run_watched(const std::function<void()>& work, const std::function<void()>& tick, int period_ms) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The watcher starts with SIGINT and SIGTERM blocked, so that Ctrl-C
  // reaches this thread.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(m);
    while (!cv.wait_for(lock, std::chrono::milliseconds(period_ms), [&] { return done; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const auto stop = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    watcher.join();
  };
  try {
    work();
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

std::filesystem::path own_program() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

int replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return errno != 0 ? errno : ENOEXEC;
}

#endif

std::string error_text(int error) { return std::strerror(error); }

int create_new_file(const std::filesystem::path& file, const std::string& bytes) {
  // Whole or not at all, on the disk when it is there, and never over
  // anything of that name.
  WholeFile f;
  int error = f.open(file, {Durability::durable, false, false});
  if (error == 0) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.stream()) != bytes.size()) error = errno != 0 ? errno : EIO;
  }
  if (error == 0) error = f.commit();
  return error;
}

}  // namespace servosim::cli
