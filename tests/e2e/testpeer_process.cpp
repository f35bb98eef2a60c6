/*
 * Runs a client as a child process and talks to it over two pipes, one JSON object per line. Start
 * spawns the child and a reader thread, then blocks until a line with "ready" arrives. Call
 * numbers a command, writes it and sleeps until the reader has filed the answer with that number,
 * so answers may come back in any order. The ready flag, the filed answers and the next number are
 * guarded by one mutex. Stop and Kill reap the child before they join the reader, which ends once
 * the pipe from the child is closed.
 */
#include "testpeer_process.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace velto::testing {

namespace fs = std::filesystem;

TestPeer::TestPeer(std::string name, fs::path home, std::map<std::string, std::string> env)
    : name_(std::move(name)), home_(std::move(home)), env_(std::move(env)) {
  fs::create_directories(home_);
}

TestPeer::~TestPeer() {
  Stop();
}

std::string TestPeer::Start() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<std::string> envStrings;
  // HOME and the keys of env_ are dropped from the inherited environment because the peer's own
  // values for them are appended below.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "HOME" || env_.count(key)) continue;
    envStrings.push_back(kv);
  }
  envStrings.push_back("HOME=" + home_.string());
  envStrings.push_back("QT_QPA_PLATFORM=offscreen");
  for (const auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
  std::string binary = VELTO_TESTPEER_BINARY;
  std::string logPath = (home_ / "client.log").string();
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Killed with the test, should the test die before quitting it.
  std::string error;
  std::vector<std::string> argv = launcher_;
  argv.push_back(binary);
  pid_ = SpawnChild(argv, envStrings, ChildFds{in[0], out[1], log}, error);
  if (log >= 0) close(log);
  // The child has its own copies of these ends. If out[1] stayed open here, the reader would never
  // see end of file and the join in Stop would hang.
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    pid_ = -1;
    return "cannot start " + binary + ": " + error;
  }
  toPeer_ = in[1];
  {
    // Forget the previous run before the new reader starts; a ready_ left at true would end the
    // wait below at once.
    std::lock_guard<std::mutex> lock(mu_);
    ready_ = false;
    answers_.clear();
  }
  reader_ = std::thread([this, fd = out[0]] { readAnswers(fd); });
  std::unique_lock<std::mutex> lock(mu_);
  if (!answered_.wait_for(lock, std::chrono::seconds(20), [this] { return ready_; }))
    return name_ + " did not start: " + Log();
  return {};
}

void TestPeer::Stop() {
  if (pid_ <= 0) return;
  if (toPeer_ >= 0) {
    std::string quit = "{\"cmd\":\"quit\"}\n";
    (void)!write(toPeer_, quit.data(), quit.size());
    close(toPeer_);
    toPeer_ = -1;
  }
  int status = 0;
  bool exited = false;
  // At most 300 polls, 10 ms apart, give the peer about 3 s to quit before it is killed.
  for (int i = 0; i < 300 && !exited; ++i) {
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

void TestPeer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (toPeer_ >= 0) {
    close(toPeer_);
    toPeer_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void TestPeer::readAnswers(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several lines or stop inside one: after {"id":1}, a newline and {"i, the
    // first object is filed and {"i stays in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      // With exceptions turned off, a line that is not JSON becomes a discarded value, fails both
      // is_object tests and is dropped.
      Json j = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      std::lock_guard<std::mutex> lock(mu_);
      if (j.is_object() && j.contains("ready")) {
        ready_ = true;
      } else if (j.is_object() && j.contains("id") && j["id"].is_number()) {
        answers_[j["id"].get<long>()] = j;
      }
      answered_.notify_all();
    }
  }
  close(fd);
}

Json TestPeer::Call(Json command, std::chrono::milliseconds timeout) {
  long id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Start does not reset the counter, so a restarted peer never reuses a number.
    id = nextId_++;
  }
  command["id"] = id;
  std::string line = command.dump() + "\n";
  if (toPeer_ < 0 || write(toPeer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return Json{{"error", name_ + " is not running"}};
  std::unique_lock<std::mutex> lock(mu_);
  if (!answered_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0; }))
    return Json{{"error", name_ + " did not answer " + command.dump()}};
  Json answer = std::move(answers_[id]);
  answers_.erase(id);
  return answer;
}

Json TestPeer::WaitState(const std::function<bool(const Json&)>& pred, const std::string& chat,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Json state = State(chat);
  while (!pred(state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = State(chat);
  }
  return state;
}

std::string TestPeer::Log() const {
  std::ifstream in(home_ / "client.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TestPeer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace velto::testing
