#pragma once
// One velto-testpeer process: the real client under the offscreen platform with its own HOME,
// driven by JSON commands over its standard input.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

using Json = nlohmann::json;

class TestPeer {
 public:
  // home is kept between Start calls, so a restarted peer finds its main.db again.
  TestPeer(std::string name, std::filesystem::path home,
           std::map<std::string, std::string> env = {});
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Words put before the binary, e.g. {"ip", "netns", "exec", "<ns>"}; they must exec it.
  void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Starts the process and waits for it to be ready; empty on success.
  std::string Start();
  void Stop();
  // Ends the process at once, as a crash or a pulled plug would: nothing is said to anyone.
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Sends one command and waits for its answer (a JSON object with "error" on time-out).
  Json Call(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Json State(const std::string& chat = "") { return Call({{"cmd", "state"}, {"chat", chat}}); }
  // Polls State(chat) until pred holds; returns the last state seen either way.
  Json WaitState(const std::function<bool(const Json&)>& pred, const std::string& chat = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool Await(const std::function<bool(const Json&)>& pred, const std::string& chat = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return pred(WaitState(pred, chat, timeout));
  }

  // Everything the client logged so far (its standard error).
  std::string Log() const;
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  const std::string& Name() const { return name_; }
  const std::filesystem::path& Home() const { return home_; }

 private:
  void readAnswers(int fd);

  std::string name_;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  int toPeer_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<long, Json> answers_;
  bool ready_ = false;
  long nextId_ = 1;
};

}  // namespace velto::testing
