#pragma once
// Announces "Away" after five idle minutes and "Online" once the user is back.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto::app {

// The shared presence facts the loop reads; the UI thread writes LastActivity and Status.
class PresenceState {
 public:
  using Clock = std::chrono::system_clock;

  void touch(Clock::time_point when);
  Clock::time_point lastActivity() const;
  void setStatus(std::string status);
  std::string status() const;
  bool isAway() const;

  // One check of the loop: the presence text to announce, if any, with isAway updated to match.
  // At exactly the idle limit neither branch acts.
  std::optional<std::string> step(Clock::time_point now, std::chrono::seconds idleLimit);

 private:
  mutable std::mutex mu_;
  Clock::time_point lastActivity_ = Clock::now();
  std::string status_;
  bool isAway_ = false;
};

class IdlePresenceLoop {
 public:
  using Announce = std::function<void(const std::string& presence)>;

  IdlePresenceLoop(PresenceState& state, Announce announce,
                   std::chrono::milliseconds period = std::chrono::seconds(30),
                   std::chrono::seconds idleLimit = std::chrono::seconds(300));
  ~IdlePresenceLoop();
  IdlePresenceLoop(const IdlePresenceLoop&) = delete;
  IdlePresenceLoop& operator=(const IdlePresenceLoop&) = delete;

 private:
  void run();

  PresenceState& state_;
  Announce announce_;
  std::chrono::milliseconds period_;
  std::chrono::seconds idleLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velto::app
