/*
 * Forks and execs a program, telling a failed exec from a successful start through a close-on-exec
 * pipe. The child writes errno into it when execve returns. On success the child's end closes by
 * itself and the parent reads end of file. SpawnChild therefore blocks until the exec has happened
 * or failed.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velto::testing {

namespace {
// The pointers borrow from strings, which must outlive the result; execve needs the closing null.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const ChildFds& fds, std::string& error) {
  if (argv.empty()) {
    error = "no program";
    return -1;
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  char** childEnv = env.empty() ? environ : envp.data();
  const pid_t parent = getpid();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent went before the request took hold
    if (fds.in >= 0) dup2(fds.in, 0);
    if (fds.out >= 0) dup2(fds.out, 1);
    if (fds.err >= 0) dup2(fds.err, 2);
    execve(args[0], args.data(), childEnv);
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int childErrno = 0;
  const ssize_t n = read(report[0], &childErrno, sizeof childErrno);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    error = "exec " + argv[0] + ": " + std::strerror(childErrno);
    return -1;
  }
  return pid;
}

}  // namespace velto::testing
