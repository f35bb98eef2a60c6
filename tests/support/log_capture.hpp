#pragma once
// The process log (standard error) captured to a file while the object lives, for tests that
// check what was logged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velto::testing {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/velto_log_XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~LogCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace velto::testing
