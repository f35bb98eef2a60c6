#pragma once
// Starting helper processes from tests so that none outlives the test: the child is killed
// (SIGKILL) as soon as the thread that started it ends, which a crashed or killed test takes
// with it. Start children from the test's main thread (or another thread that lives as long).
#include <sys/types.h>

#include <string>
#include <vector>

namespace velto::testing {

struct ChildFds {
  int in = -1;   // becomes the child's stdin when not -1
  int out = -1;  // its stdout
  int err = -1;  // its stderr
};

// argv[0] is the program's path; env holds "NAME=value" entries (empty: this process's
// environment). Returns the pid, or -1 with error set.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const ChildFds& fds, std::string& error);

}  // namespace velto::testing
