#pragma once
// Two call managers in one process, "alice" and "bob", wired by a signalling thread that stands
// in for the server: what one side hands out reaches the other in order, a moment later.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/webrtc/call_manager.hpp"

namespace velto::webrtc::testing {

class Wire {
 public:
  Wire();
  ~Wire();  // delivers what is queued, then joins
  void Post(std::function<void()> message);
  void Flush();  // waits until everything posted so far has been delivered

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::size_t posted_ = 0, delivered_ = 0;
  std::thread thread_;
};

struct CallPair {
  // Makes one side's stack: the linked-in CallManager unless told otherwise.
  using StackFactory = std::unique_ptr<CallStack> (*)(CallManagerOptions options);
  static std::unique_ptr<CallStack> LinkedStack(CallManagerOptions options);

  explicit CallPair(CallManagerOptions aliceOptions = Loopback(),
                    CallManagerOptions bobOptions = Loopback(), StackFactory make = LinkedStack);
  ~CallPair();

  static CallManagerOptions Loopback();

  // Alice calls bob, bob answers. Empty on success, otherwise what failed.
  std::string Connect(SessionMedia media = SessionMedia::AudioAndData);
  // Both sides report Connected within the time.
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Waits for a manager's view of a peer to reach a state.
  static bool WaitState(CallStack& m, const std::string& peer, ConnectionState state,
                        std::chrono::milliseconds timeout);

  bool dropBobsCandidates = false;
  // No server beyond this machine: a STUN address on loopback where nothing answers.
  Configuration config{{{{"stun:127.0.0.1:9"}, "", ""}}};
  std::unique_ptr<CallStack> alice;  // knows the peer "bob"
  std::unique_ptr<CallStack> bob;    // knows the peer "alice"
  Wire wire;
};

// Polls cond every 10 ms until it holds or the time is up.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace velto::webrtc::testing
