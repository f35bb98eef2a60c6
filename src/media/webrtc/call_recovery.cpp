#include "media/webrtc/call_recovery.hpp"

namespace velto::webrtc {

namespace {
// The old connection's own failure may still arrive just after its successor was offered.
constexpr auto kMinSpacing = std::chrono::seconds(2);
}  // namespace

std::string CallRecovery::GiveUpReason(const std::string& peer) {
  return "the connection to " + peer + " was lost";
}

std::vector<CallRecovery::Action> CallRecovery::OnState(ConnectionState state,
                                                        Clock::time_point now) {
  if (over_) return {};
  switch (state) {
    case ConnectionState::Connected:
      connectedOnce_ = true;
      lostAt_.reset();
      return {Action::ShowConnected};
    case ConnectionState::Disconnected:
    case ConnectionState::Failed: {
      if (!connectedOnce_) {
        // Only a failure ends a call still setting up; a disconnect there may pass.
        if (state != ConnectionState::Failed) return {};
        over_ = true;
        return {Action::EndNow};
      }
      // A fresh connection that fails while the caller is recovering: offer the next at once.
      if (lostAt_) {
        if (!caller_ || state != ConnectionState::Failed || now - lastRestart_ < kMinSpacing)
          return {};
        lastRestart_ = now;
        ++restarts_;
        return {Action::Restart};
      }
      lostAt_ = now;
      if (!caller_) return {Action::ShowReconnecting};
      lastRestart_ = now;
      ++restarts_;
      return {Action::ShowReconnecting, Action::Restart};
    }
    default:
      return {};
  }
}

std::vector<CallRecovery::Action> CallRecovery::OnTick(Clock::time_point now) {
  if (over_ || !lostAt_) return {};
  const auto deadline =
      options_.giveUpAfter + (caller_ ? std::chrono::milliseconds(0) : options_.calleeGrace);
  if (now - *lostAt_ >= deadline) {
    over_ = true;
    lostAt_.reset();
    return {Action::GiveUp};
  }
  if (caller_ && now - lastRestart_ >= options_.retryEvery) {
    lastRestart_ = now;
    ++restarts_;
    return {Action::Restart};
  }
  return {};
}

}  // namespace velto::webrtc
