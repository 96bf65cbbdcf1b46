#include "child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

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

  // The output goes to files opened here, so the child needs no right to them.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("no temporary files");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(kSetupFailed);
    if (setup.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(kSetupFailed + 1);
    if (setup.unprivileged && geteuid() == 0) _exit(kSetupFailed + 2);
    if (setup.file_size_limit != RLIM_INFINITY) {
      // A write past the limit then fails with EFBIG instead of a signal.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{setup.file_size_limit, setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kSetupFailed + 3);
    }
    execv(argv[0], argv.data());
    _exit(kSetupFailed + 4);
  }
  Outcome outcome;
  int status = 0;
  if (pid > 0 && setup.meanwhile) setup.meanwhile(pid);
  const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  if (waited) {
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = read_all(out);
    outcome.err = read_all(err);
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
