// The call's logic with no window and no media: what each way of ending sends, shows and notes,
// the ringing on both sides, the lost path and its recovery. Time is a hand-moved clock.
#include "core/call_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using velto::core::CallSession;
using velto::webrtc::ConnectionState;
using namespace std::chrono_literals;

namespace {

class CallSessionTest : public ::testing::Test {
 public:
  CallSessionTest() { make(false); }

  // The view reports its closing at once, as the call windows do.
  void make(bool viewReportsClosing) {
    CallSession::Options o;
    o.ringTimeout = 45s;
    o.endedLinger = 3s;
    o.recovery.giveUpAfter = 20s;
    o.recovery.retryEvery = 8s;
    o.recovery.calleeGrace = 5s;
    o.now = [this] { return now_; };
    CallSession::Hooks h;
    h.send = [this](const std::string& type, const std::string& peer) {
      log("send " + type + " " + peer);
    };
    h.endMedia = [this](const std::string& peer) { log("media end " + peer); };
    h.restart = [this](const std::string& peer) { log("restart " + peer); };
    h.noteCall = [this](const std::string& peer, const std::string& text) {
      log("note " + peer + ": " + text);
    };
    h.notify = [this](const std::string& title, const std::string& body) {
      log("notify " + title + ": " + body);
    };
    h.peerOffline = [this](const std::string& peer) { return offline_ == peer; };
    h.showStatus = [this](const std::string& peer, const std::string& text) {
      log("status " + peer + ": " + text);
    };
    h.showConnected = [this](const std::string& peer, CallSession::TimePoint) {
      log("connected " + peer);
    };
    h.showEnded = [this](const std::string& peer) { log("ended " + peer); };
    h.forgetWindow = [this](const std::string& peer) { log("forget " + peer); };
    h.closeCall = [this, viewReportsClosing](const std::string& peer) {
      log("close " + peer);
      if (viewReportsClosing) session_->CallClosed(peer);
    };
    h.closeRinging = [this, viewReportsClosing](const std::string& peer) {
      log("close ringing " + peer);
      if (viewReportsClosing) session_->RingingClosed(peer);
    };
    session_ = std::make_unique<CallSession>(o, h);
  }

  void log(std::string line) { events_.push_back(std::move(line)); }
  std::vector<std::string> take() { return std::exchange(events_, {}); }
  // Moves the clock and runs what fell due, as the owner's timer would.
  void advance(std::chrono::milliseconds d) {
    const auto until = now_ + d;
    while (auto next = session_->NextDeadline()) {
      if (*next > until) break;
      now_ = std::max(now_, *next);
      session_->Tick();
    }
    now_ = until;
  }
  // An outgoing call to bob whose offer went out.
  void placeToBob() {
    ASSERT_TRUE(session_->MayPlace("bob"));
    session_->NotePlacing("bob");
    session_->DonePlacing("bob");
    session_->Opened("bob", "Calling...");
    session_->OfferSent("bob");
  }
  // An outgoing call to bob that connected.
  void connectedToBob() {
    placeToBob();
    session_->OnAnswered("bob");
    session_->OnConnectionState("bob", ConnectionState::Connected, {});
    take();
  }

  CallSession::TimePoint now_{};  // the epoch: nothing is due before the first advance
  std::string offline_;
  std::vector<std::string> events_;
  std::unique_ptr<CallSession> session_;
};

// Every way a call still waiting for its answer ends, and what each leaves behind.
TEST_F(CallSessionTest, WaitingCallEndings) {
  struct Case {
    const char* name;
    std::function<void(CallSession&, CallSessionTest&)> act;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nobody answers",
       [](CallSession&, CallSessionTest& t) { t.advance(45s + 3s); },
       {"status bob: No answer", "ended bob", "send call_end bob", "media end bob", "close bob",
        "note bob: No answer"}},
      {"the peer declines",
       [](CallSession& s, CallSessionTest& t) {
         EXPECT_TRUE(s.OnRejected("bob"));
         t.advance(3s);
       },
       {"status bob: bob declined the call", "ended bob", "media end bob", "close bob",
        "note bob: Declined"}},
      {"the server cannot place it",
       [](CallSession& s, CallSessionTest& t) {
         EXPECT_TRUE(s.OnCallError("bob is offline"));
         t.advance(3s);
       },
       {"status bob: bob is offline", "ended bob", "media end bob", "close bob",
        "note bob: Call failed: bob is offline"}},
      {"the caller hangs up",
       [](CallSession& s, CallSessionTest&) { s.CallClosed("bob"); },
       {"send call_end bob", "media end bob", "note bob: Cancelled call"}},
      {"the peer ends it",
       [](CallSession& s, CallSessionTest&) { EXPECT_TRUE(s.OnEnded("bob")); },
       {"media end bob", "close bob", "note bob: Cancelled call"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    placeToBob();
    take();
    c.act(*session_, *this);
    EXPECT_EQ(take(), c.expected);
    EXPECT_FALSE(session_->HasCall("bob"));
    // Nothing is left to run.
    advance(120s);
    EXPECT_TRUE(take().empty());
  }
}

TEST_F(CallSessionTest, AnsweredCallStopsRinging) {
  make(true);
  placeToBob();
  session_->OnAnswered("bob");
  EXPECT_EQ(session_->StatusOf("bob"), "Connecting...");
  take();
  advance(60s);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(session_->InProgress("bob"));
}

TEST_F(CallSessionTest, PeerHangUpSendsNoCallEndBack) {
  make(true);
  connectedToBob();
  advance(42s);
  EXPECT_TRUE(session_->OnEnded("bob"));
  EXPECT_EQ(take(),
            (std::vector<std::string>{"media end bob", "close bob", "note bob: Call, 0:42"}));
}

TEST_F(CallSessionTest, LocalHangUpSendsOneCallEnd) {
  make(true);
  connectedToBob();
  advance(3723s);
  session_->CallClosed("bob");
  session_->CallClosed("bob");
  EXPECT_FALSE(session_->OnEnded("bob"));  // the peer's answering "call_end" finds nothing
  EXPECT_EQ(take(), (std::vector<std::string>{"send call_end bob", "media end bob",
                                              "note bob: Call, 1:02:03"}));
}

TEST_F(CallSessionTest, ConnectedRejectIsAnEnd) {
  connectedToBob();
  EXPECT_FALSE(session_->OnRejected("bob"));
  EXPECT_TRUE(take().empty());
}

TEST_F(CallSessionTest, NoSecondPlacementWhileInProgress) {
  placeToBob();
  EXPECT_FALSE(session_->MayPlace("bob"));
  EXPECT_FALSE(session_->MayPlace(""));
  session_->NotePlacing("carol");
  EXPECT_FALSE(session_->MayPlace("carol"));
}

TEST_F(CallSessionTest, EndedCallGivesWayToTheNext) {
  make(true);
  session_->Opened("bob", "Calling...");
  session_->OfferFailed("bob", "no audio device");
  take();
  // Still showing why: a new call closes it first, with no line for an offer that never went out.
  EXPECT_TRUE(session_->MayPlace("bob"));
  EXPECT_EQ(take(), (std::vector<std::string>{"close bob"}));
}

// The caller loses the path: "Reconnecting…", a fresh offer at once and every retryEvery, then
// it gives up, sending one "call_end"; a late "call_end" from the peer sends none back.
TEST_F(CallSessionTest, CallerRestartsThenGivesUp) {
  make(true);
  connectedToBob();
  session_->OnConnectionState("bob", ConnectionState::Disconnected, {});
  EXPECT_EQ(take(), (std::vector<std::string>{"status bob: Reconnecting…", "restart bob"}));
  advance(8s);
  EXPECT_EQ(take(), (std::vector<std::string>{"restart bob"}));
  advance(12s);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "restart bob", "status bob: Call ended: the connection to bob was lost",
                        "ended bob", "send call_end bob", "media end bob", "forget bob"}));
  EXPECT_TRUE(session_->OnEnded("bob"));
  EXPECT_EQ(take(), (std::vector<std::string>{"close bob", "note bob: Call, 0:20"}));
}

TEST_F(CallSessionTest, PathComesBack) {
  connectedToBob();
  session_->OnConnectionState("bob", ConnectionState::Failed, {});
  take();
  advance(2s);
  session_->OnConnectionState("bob", ConnectionState::Connected, {});
  EXPECT_EQ(take(), (std::vector<std::string>{"status bob: Connected P2P"}));
  advance(60s);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(session_->InProgress("bob"));
}

TEST_F(CallSessionTest, OfflinePeerEndsAtOnce) {
  connectedToBob();
  offline_ = "bob";
  session_->OnConnectionState("bob", ConnectionState::Failed, "ICE failed");
  EXPECT_EQ(take(), (std::vector<std::string>{"status bob: Call ended: ICE failed", "ended bob",
                                              "send call_end bob", "media end bob", "forget bob"}));
}

TEST_F(CallSessionTest, FirstPathFailingEndsTheCall) {
  placeToBob();
  take();
  session_->OnConnectionState("bob", ConnectionState::Failed, {});
  EXPECT_EQ(take(),
            (std::vector<std::string>{"status bob: Call ended: the connection failed", "ended bob",
                                      "send call_end bob", "media end bob", "forget bob"}));
}

TEST_F(CallSessionTest, OnlyTheCalleeTakesARestartOnceASecond) {
  // The caller never answers one.
  connectedToBob();
  EXPECT_FALSE(session_->TakeRestart("bob"));
  // The callee of a call in progress does, at most one a second.
  ASSERT_EQ(session_->OnIncomingOffer("carol"), CallSession::Verdict::Decline);  // busy with bob
  EXPECT_TRUE(session_->OnEnded("bob"));
  ASSERT_EQ(session_->OnIncomingOffer("carol"), CallSession::Verdict::Ring);
  session_->Ringing("carol");
  session_->Opened("carol", "Connecting...");
  session_->AnsweredHere("carol");
  advance(5s);
  EXPECT_TRUE(session_->TakeRestart("carol"));
  advance(500ms);
  EXPECT_FALSE(session_->TakeRestart("carol"));
  advance(600ms);
  EXPECT_TRUE(session_->TakeRestart("carol"));
  EXPECT_FALSE(session_->TakeRestart("dave"));
}

// How a ringing call ends on this side.
TEST_F(CallSessionTest, RingingEndings) {
  struct Case {
    const char* name;
    std::function<void(CallSession&, CallSessionTest&)> act;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nobody answers",
       [](CallSession&, CallSessionTest& t) { t.advance(45s); },
       {"close ringing bob", "note bob: Missed call from bob",
        "notify Missed call: Missed call from bob"}},
      {"the caller gives up",
       [](CallSession& s, CallSessionTest&) { EXPECT_FALSE(s.OnEnded("bob")); },
       {"close ringing bob", "note bob: Missed call from bob",
        "notify Missed call: Missed call from bob"}},
      {"the user declines",
       [](CallSession& s, CallSessionTest&) { s.RingingClosed("bob"); },
       {"send call_reject bob", "note bob: Declined"}},
      {"the user answers",
       [](CallSession& s, CallSessionTest&) {
         s.AnsweredHere("bob");
         s.RingingClosed("bob");
       },
       {}},
      {"the caller offers again",
       [](CallSession& s, CallSessionTest&) {
         EXPECT_EQ(s.OnIncomingOffer("bob"), CallSession::Verdict::Ring);
       },
       {"close ringing bob"}},
      {"a second caller",
       [](CallSession& s, CallSessionTest&) {
         EXPECT_EQ(s.OnIncomingOffer("carol"), CallSession::Verdict::Decline);
       },
       {"send call_reject carol"}},
  };
  for (bool reports : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reports ? "" : ", the view reports nothing"));
      make(reports);
      ASSERT_EQ(session_->OnIncomingOffer("bob"), CallSession::Verdict::Ring);
      session_->Ringing("bob");
      EXPECT_TRUE(take().empty());
      c.act(*session_, *this);
      EXPECT_EQ(take(), c.expected);
    }
  }
}

TEST_F(CallSessionTest, CallErrorPicksTheWaitingCallItNames) {
  make(true);
  placeToBob();
  session_->Opened("bobby", "Calling...");
  session_->OfferSent("bobby");
  take();
  // Two wait: the one whose name starts the error.
  EXPECT_TRUE(session_->OnCallError("bobby is offline"));
  EXPECT_TRUE(session_->Ended("bobby"));
  EXPECT_FALSE(session_->Ended("bob"));
  // Two wait again and the error names neither: it is nobody's; once one is answered, the
  // other is the only one waiting and the error is its own.
  session_->Opened("carol", "Calling...");
  session_->OfferSent("carol");
  EXPECT_FALSE(session_->OnCallError("someone is offline"));
  session_->OnAnswered("carol");
  EXPECT_TRUE(session_->OnCallError("the call could not be placed"));
  EXPECT_TRUE(session_->Ended("bob"));
}

}  // namespace
