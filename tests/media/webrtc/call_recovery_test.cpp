// The recovery of a call whose path was lost: who restarts, when it retries, when it gives up.
#include "media/webrtc/call_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::webrtc {
namespace {

using namespace std::chrono_literals;
using Action = CallRecovery::Action;
using State = ConnectionState;
using Actions = std::vector<Action>;

// Time is passed into CallRecovery by the caller, so these tests never sleep: at() gives moments
// relative to one fixed start, and minutes of a call run instantly.
class CallRecoveryTest : public ::testing::Test {
 protected:
  CallRecovery::Clock::time_point at(std::chrono::milliseconds ms) { return t0_ + ms; }
  CallRecovery::Clock::time_point t0_ = CallRecovery::Clock::now();
};

TEST_F(CallRecoveryTest, CallerRestartsAtOnceRetriesAndComesBack) {
  // Empty options leave the default kRestartRetry and kReconnectGiveUp in force, which the moments
  // below are computed from.
  CallRecovery r(true, {});
  EXPECT_EQ(r.OnState(State::Connected, at(0ms)), Actions{Action::ShowConnected});
  EXPECT_EQ(r.OnState(State::Disconnected, at(1000ms)),
            (Actions{Action::ShowReconnecting, Action::Restart}));
  EXPECT_TRUE(r.Reconnecting());
  // The old connection's own failure right after: no second offer.
  EXPECT_EQ(r.OnState(State::Failed, at(1500ms)), Actions{});
  // The retry limit is inclusive: nothing happens 1 ms before it, and the restart comes exactly on
  // it.
  EXPECT_EQ(r.OnTick(at(1000ms + kRestartRetry - 1ms)), Actions{});
  EXPECT_EQ(r.OnTick(at(1000ms + kRestartRetry)), Actions{Action::Restart});
  // A fresh connection that fails is followed by the next one at once.
  EXPECT_EQ(r.OnState(State::Failed, at(1000ms + kRestartRetry + 3s)), Actions{Action::Restart});
  // One restart for the loss at 1 s, one for the retry tick and one for the failed fresh
  // connection; the failure at 1.5 s added none.
  EXPECT_EQ(r.Restarts(), 3);
  EXPECT_EQ(r.OnState(State::Connected, at(12s)), Actions{Action::ShowConnected});
  EXPECT_FALSE(r.Reconnecting());
  EXPECT_EQ(r.OnTick(at(40s)), Actions{}) << "a recovered call does not give up";
  // A second loss starts a new clock.
  EXPECT_EQ(r.OnState(State::Failed, at(50s)),
            (Actions{Action::ShowReconnecting, Action::Restart}));
  // The last restart was at 50 s, so a retry is overdue and still wins 1 ms before the end. Were
  // the loss at 1 s still being counted, this tick would already give up.
  EXPECT_EQ(r.OnTick(at(50s + kReconnectGiveUp - 1ms)), Actions{Action::Restart})
      << "its own clock";
  EXPECT_EQ(r.OnTick(at(50s + kReconnectGiveUp)), Actions{Action::GiveUp});
}

TEST_F(CallRecoveryTest, CalleeWaitsForTheCallersOfferAndBothGiveUpAtTheStatedTime) {
  for (bool caller : {true, false}) {
    SCOPED_TRACE(caller ? "caller" : "callee");
    CallRecovery r(caller, {});
    r.OnState(State::Connected, at(0ms));
    const Actions lost = r.OnState(State::Failed, at(2s));
    EXPECT_EQ(lost.front(), Action::ShowReconnecting);
    // Both roles show the loss, but only the caller adds a restart; the callee makes no offer of
    // its own.
    EXPECT_EQ(lost.size(), caller ? 2u : 1u);
    // The callee waits a little longer, for the caller's hang-up.
    const auto giveUp = 2s + kReconnectGiveUp + (caller ? 0s : kCalleeGrace);
    Actions seen;
    // Ticks once a second from the moment of loss and stops short of giveUp, so the deadline
    // itself is left for the check after the loop.
    for (auto t = 2s; t < giveUp; t += 1s)
      for (Action a : r.OnTick(at(t))) seen.push_back(a);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Action::GiveUp), 0);
    // The caller's first restart is in lost, not in seen, so two here make three attempts in all.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Action::Restart), caller ? 2 : 0);
    EXPECT_EQ(r.OnTick(at(giveUp)), Actions{Action::GiveUp});
    EXPECT_TRUE(r.Over());
    EXPECT_EQ(r.OnState(State::Connected, at(40s)), Actions{}) << "over is over";
    EXPECT_EQ(r.OnTick(at(41s)), Actions{});
  }
}

TEST_F(CallRecoveryTest, ACallThatNeverConnectedEndsOnFailureAndIgnoresADisconnect) {
  CallRecovery r(true, {});
  EXPECT_EQ(r.OnState(State::Connecting, at(0ms)), Actions{});
  EXPECT_EQ(r.OnState(State::Disconnected, at(1s)), Actions{});
  EXPECT_FALSE(r.Reconnecting());
  // Without an earlier Connected there is nothing to recover, so a failure ends the call even for
  // the caller, who would otherwise restart.
  EXPECT_EQ(r.OnState(State::Failed, at(2s)), Actions{Action::EndNow});
  EXPECT_EQ(r.Restarts(), 0);
}

TEST_F(CallRecoveryTest, ShorterTimesFromTheOptionsAndTheReasonText) {
  // The first value is the give-up time, the second the retry interval.
  CallRecovery r(true, {3s, 1s});
  r.OnState(State::Connected, at(0ms));
  r.OnState(State::Disconnected, at(0ms));
  EXPECT_EQ(r.OnTick(at(1s)), Actions{Action::Restart});
  // At 3 s a retry is due as well, since the last was at 1 s, but giving up takes its place and is
  // the only action.
  EXPECT_EQ(r.OnTick(at(3s)), Actions{Action::GiveUp});
  EXPECT_EQ(CallRecovery::GiveUpReason("bob"), "the connection to bob was lost");
}

}  // namespace
}  // namespace velto::webrtc
