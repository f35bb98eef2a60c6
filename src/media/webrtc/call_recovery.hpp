#pragma once
// What a call does when its network path goes away while both sides are still signed in: the
// window says "Reconnecting…", the side that placed the call offers a fresh connection (new ICE
// credentials, candidates and DTLS) as a renegotiation of the live call, again every
// retryEvery while none connects, and the call ends with the reason once giveUpAfter has passed
// since the path was lost. A call that never connected is not recovered: its first path failed
// and a second offer would find the same candidates.
//
// Plain logic, fed with connection states and clock ticks; one per call window, UI thread.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "media/webrtc/connection_state.hpp"

namespace velto::webrtc {

// How long a lost call tries to come back before it ends.
inline constexpr std::chrono::seconds kReconnectGiveUp{20};
// How long one fresh connection may try before the caller offers the next one.
inline constexpr std::chrono::seconds kRestartRetry{8};
// The callee waits this much longer than the caller: while the server still carries signalling
// the caller's "call_end" tells it the call is over, so the caller's window is the one that
// shows why instead of closing on the callee's hang-up at the same moment.
inline constexpr std::chrono::seconds kCalleeGrace{5};

class CallRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds giveUpAfter = kReconnectGiveUp;
    std::chrono::milliseconds retryEvery = kRestartRetry;
    std::chrono::milliseconds calleeGrace = kCalleeGrace;
  };
  enum class Action {
    ShowReconnecting,  // "Reconnecting…"
    Restart,           // caller only: offer a fresh connection to the peer
    ShowConnected,     // the path is back
    EndNow,            // the path failed before the call ever connected: end with its reason
    GiveUp,            // the path stayed lost: end with GiveUpReason
  };

  CallRecovery(bool caller, Options options) : caller_(caller), options_(options) {}

  std::vector<Action> OnState(ConnectionState state, Clock::time_point now);
  // Called now and then (a few times a second) while Reconnecting().
  std::vector<Action> OnTick(Clock::time_point now);

  bool Reconnecting() const { return lostAt_.has_value(); }
  bool Over() const { return over_; }
  int Restarts() const { return restarts_; }
  // "the connection to <peer> was lost".
  static std::string GiveUpReason(const std::string& peer);

 private:
  const bool caller_;
  const Options options_;
  bool connectedOnce_ = false;
  bool over_ = false;
  int restarts_ = 0;
  std::optional<Clock::time_point> lostAt_;
  Clock::time_point lastRestart_{};
};

}  // namespace velto::webrtc
