// Two call managers connect over real WebRTC on loopback: descriptions, trickled candidates, the
// data channel and the end of a session.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "call_pair.hpp"

using namespace std::chrono_literals;
using namespace velto::webrtc;
using namespace velto::webrtc::testing;

namespace {

struct ChannelWatch {
  std::mutex mu;
  std::shared_ptr<DataChannel> channel;
  std::vector<std::vector<std::uint8_t>> messages;
  std::atomic<bool> closed{false};

  void attach(CallStack& m) {
    m.SetOnDataChannel([this](const std::string&, std::shared_ptr<DataChannel> c) {
      c->SetOnClose([this] { closed = true; });
      c->SetOnMessage([this](std::vector<std::uint8_t> msg) {
        std::lock_guard lock(mu);
        messages.push_back(std::move(msg));
      });
      std::lock_guard lock(mu);
      channel = c;
    });
  }
  std::shared_ptr<DataChannel> get() {
    std::lock_guard lock(mu);
    return channel;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

}  // namespace

// The stack costs several MiB: a manager alone leaves it alone until a session is near.
TEST(CallSession, TheStackStartsOnPrepareOrTheFirstSessionNotWithTheManager) {
  if (gst_is_initialized()) GTEST_SKIP() << "an earlier test of this process started the stack";
  {
    CallPair idle;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(gst_is_initialized());
    idle.alice->Prepare();
    idle.alice->Prepare();  // once is enough; again is harmless
    EXPECT_TRUE(Eventually([] { return gst_is_initialized(); }, 5s));
  }  // destroyed while its warm-up may still run
  // Bob never prepared: his first session starts what it needs itself.
  CallPair pair;
  pair.alice->Prepare();
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_TRUE(pair.WaitConnected(10s));
}

TEST(CallSession, ConnectsAndTheDataChannelCarriesMessagesBothWays) {
  CallPair pair;
  ChannelWatch atAlice, atBob;
  atAlice.attach(*pair.alice);
  atBob.attach(*pair.bob);
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());

  ASSERT_TRUE(Eventually([&] { return atBob.get() != nullptr; }, 3s)) << "bob got no channel";
  auto mine = pair.alice->DataChannelFor("bob");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine, atAlice.get());  // the caller's channel is announced as soon as it is made
  EXPECT_EQ(atBob.get()->Label(), "velto-data");
  EXPECT_EQ(atBob.get()->Peer(), "alice");
  ASSERT_TRUE(Eventually([&] { return mine->IsOpen(); }, 3s));

  std::vector<std::uint8_t> biggest(DataChannel::kMaxMessageBytes);
  for (std::size_t i = 0; i < biggest.size(); ++i) biggest[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(mine->Send(biggest), "");
  std::vector<std::uint8_t> tooBig(DataChannel::kMaxMessageBytes + 1);
  EXPECT_NE(mine->Send(tooBig).find("larger than"), std::string::npos);
  const std::vector<std::uint8_t> small{1, 2, 3};
  EXPECT_EQ(mine->Send(small), "");  // still open after the refusal
  ASSERT_TRUE(Eventually([&] { return atBob.count() == 2; }, 3s));
  {
    std::lock_guard lock(atBob.mu);
    EXPECT_EQ(atBob.messages[0], biggest);
    EXPECT_EQ(atBob.messages[1], small);
  }
  const std::vector<std::uint8_t> pong{'p', 'o', 'n', 'g'};
  EXPECT_EQ(atBob.get()->Send(pong), "");
  ASSERT_TRUE(Eventually([&] { return atAlice.count() == 1; }, 3s));
}

TEST(CallSession, EndCallClearsTheSessionAndThePeerSeesTheChannelClose) {
  CallPair pair;
  ChannelWatch atBob;
  atBob.attach(*pair.bob);
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  ASSERT_TRUE(Eventually([&] { return atBob.get() != nullptr; }, 3s));
  auto mine = pair.alice->DataChannelFor("bob");

  pair.alice->EndCall("bob");
  EXPECT_FALSE(pair.alice->HasSession("bob"));
  EXPECT_EQ(pair.alice->DataChannelFor("bob"), nullptr);
  EXPECT_EQ(pair.alice->WriteAudio("bob", std::vector<std::uint8_t>(160, 0xFF), 20),
            "no local track for bob");
  EXPECT_FALSE(pair.alice->isMuted("bob"));
  EXPECT_NE(mine->Send(std::vector<std::uint8_t>{1}).find("not open"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return atBob.closed.load(); }, 3s));
  pair.alice->EndCall("bob");  // again: nothing to do
}

// The caller's candidates reach the callee while it is still ringing. Here they are the only
// candidates anyone gets (the callee's are lost), so the call connects only if they were kept.
TEST(CallSession, CandidatesBeforeTheOfferIsAnsweredAreKeptAndApplied) {
  CallPair pair;
  std::mutex mu;
  std::vector<std::string> early;
  auto offer = pair.alice->CreateOffer(
      "bob",
      [&](const std::string& c) {
        std::lock_guard lock(mu);
        early.push_back(c);
      },
      pair.config);
  ASSERT_TRUE(offer.ok()) << offer.error;
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !early.empty();
      },
      3s));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    for (const auto& c : early) EXPECT_EQ(pair.bob->AddICECandidate("alice", c), "");
  }
  EXPECT_FALSE(pair.bob->HasSession("alice"));
  auto answer = pair.bob->HandleOffer("alice", offer.description, nullptr, pair.config);
  ASSERT_TRUE(answer.ok()) << answer.error;
  ASSERT_EQ(pair.alice->HandleAnswer("bob", answer.description), "");
  EXPECT_TRUE(pair.WaitConnected());
}

// A call whose path is renewed: the caller offers a fresh connection while the old one is live,
// and the callee answers it in place of the old. The fresh connection's candidates reach the
// callee before the offer does; they must wait for it instead of going to the old connection
// (here they are the only ones: bob's do not reach alice).
TEST(CallSession, RenewedConnectionReplacesTheLiveOneAndItsEarlyCandidatesWaitForIt) {
  CallPair pair;
  ChannelWatch atBob;
  atBob.attach(*pair.bob);
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  ASSERT_TRUE(Eventually([&] { return atBob.get() != nullptr; }, 3s));
  const auto firstChannel = atBob.get();

  pair.dropBobsCandidates = true;
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_TRUE(pair.WaitConnected(10s)) << "the renewed connection never connected";
  ASSERT_TRUE(Eventually([&] { return atBob.get() != firstChannel; }, 3s));
  auto toBob = pair.alice->DataChannelFor("bob");
  ASSERT_NE(toBob, nullptr);
  ASSERT_TRUE(Eventually([&] { return toBob->IsOpen(); }, 3s));
  const std::size_t before = atBob.count();
  EXPECT_EQ(toBob->Send(std::vector<std::uint8_t>{'h', 'i'}), "");
  EXPECT_TRUE(Eventually([&] { return atBob.count() == before + 1; }, 3s));
}

TEST(CallSession, BadDescriptionsAndCandidatesAreRefusedAndLeaveNoSession) {
  CallPair pair;
  for (const char* offer : {"", "{}", R"({"type":"offer","sdp":"v=0\r\n"})",
                            R"({"type":"answer","sdp":"v=0\r\nm=audio 9 RTP/AVP 0\r\n"})"}) {
    auto r = pair.bob->HandleOffer("alice", offer, nullptr);
    EXPECT_FALSE(r.ok()) << offer;
    EXPECT_EQ(r.connection, nullptr);
    EXPECT_FALSE(pair.bob->HasSession("alice")) << offer;
  }
  EXPECT_NE(pair.alice->HandleAnswer("carol", R"({"type":"answer","sdp":"v=0"})"), "");
  EXPECT_NE(pair.alice->AddICECandidate("carol", "not json"), "");
  // A well-formed answer to an offer that never went out is refused by the stack.
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_NE(pair.alice->HandleAnswer("bob", "{\"type\":\"offer\",\"sdp\":\"v=0\"}"), "");
  EXPECT_TRUE(pair.WaitConnected());
}

// A peer that vanishes without a word (its process died, the network is gone) is reported
// once its audio has been missing for the media time-out.
TEST(CallSession, SilentPeerIsReportedFailedAfterTheMediaTimeout) {
  auto options = CallPair::Loopback();
  options.mediaTimeout = 1s;
  CallPair pair(options);
  std::mutex mu;
  std::vector<std::pair<ConnectionState, std::string>> seen;
  pair.alice->SetOnConnectionState(
      [&](const std::string& peer, ConnectionState state, const std::string& reason) {
        std::lock_guard lock(mu);
        seen.emplace_back(state, reason);
      });
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  // While both send (silence included) nothing is reported.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pair.alice->StateOf("bob"), ConnectionState::Connected);
  pair.bob->EndCall("alice");
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& [state, reason] : seen)
          if (state == ConnectionState::Failed && reason == "no audio from bob for 1 s")
            return true;
        return false;
      },
      4s));
}

TEST(CallSession, DataOnlySessionOpensTheChannelWithoutAudio) {
  CallPair pair;
  ChannelWatch atBob;
  atBob.attach(*pair.bob);
  ASSERT_EQ(pair.Connect(SessionMedia::DataOnly), "");
  ASSERT_TRUE(pair.WaitConnected());
  ASSERT_TRUE(Eventually([&] { return atBob.get() != nullptr && atBob.get()->IsOpen(); }, 3s));
  EXPECT_NE(pair.bob->WriteAudio("alice", std::vector<std::uint8_t>(160, 0xFF), 20), "");
}
