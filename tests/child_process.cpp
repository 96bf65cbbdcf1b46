#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace servosim::testing {
namespace {

std::string read_all(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  return text;
}

// Exit statuses the child uses when it cannot set itself up.
constexpr int kSetupFailed = 120;

}  // namespace

Outcome run_child(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup) {
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process's environment with the changes asked for, made before the
  // fork.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool changed = false;
    for (const auto& change : setup.environment)
      changed = changed || entry.compare(0, change.first.size() + 1, change.first + "=") == 0;
    if (!changed) environment.push_back(entry);
  }
  for (const auto& [name, value] : setup.environment)
    if (value) environment.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The output goes to files opened here, so the child needs no right to them.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("no temporary files");
  // A terminal for stderr: the child writes to the pseudo-terminal's end,
  // a thread here reads what comes out of the other while it runs.
  int terminal = -1, terminal_end = -1;
  if (setup.stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
        (terminal_end = open(ptsname(terminal), O_RDWR | O_NOCTTY)) < 0)
      throw std::runtime_error("no pseudo-terminal");
    termios raw{};
    tcgetattr(terminal_end, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal_end, TCSANOW, &raw);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(terminal_end >= 0 ? terminal_end : fileno(err), 2);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(kSetupFailed);
    if (setup.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(kSetupFailed + 1);
    if (setup.unprivileged && geteuid() == 0) _exit(kSetupFailed + 2);
    if (setup.file_size_limit != RLIM_INFINITY) {
      // A write past the limit then fails with EFBIG instead of a signal
      // (unless it is to kill the child there).
      std::signal(SIGXFSZ, setup.killed_at_file_size ? SIG_DFL : SIG_IGN);
      const rlimit limit{setup.file_size_limit, setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kSetupFailed + 3);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(kSetupFailed + 4);
  }
  Outcome outcome;
  std::string terminal_text;
  std::thread reader;
  if (terminal >= 0) {
    close(terminal_end);
    reader = std::thread([&] {
      char buffer[4096];
      ssize_t got;
      // Ends at EIO once the child, the last holder of its end, is gone.
      while ((got = read(terminal, buffer, sizeof buffer)) > 0) terminal_text.append(buffer, got);
    });
  }
  int status = 0;
  if (pid > 0 && setup.meanwhile) setup.meanwhile(pid);
  rusage usage{};
  const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
  if (waited) {
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.peak_rss_kib = usage.ru_maxrss;
    outcome.out = read_all(out);
    outcome.err = read_all(err);
  }
  if (reader.joinable()) {
    reader.join();
    close(terminal);
    outcome.err = terminal_text;
  }
  std::fclose(out);
  std::fclose(err);
  if (!waited) throw std::runtime_error("cannot start " + program);
  if (outcome.status >= kSetupFailed)
    throw std::runtime_error("the child could not set itself up (" + std::to_string(outcome.status) + "): " +
                             outcome.err);
  return outcome;
}

}  // namespace servosim::testing
