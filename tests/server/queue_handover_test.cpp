// Handing the offline queue over at sign-in: a client that acknowledges keeps a queued message
// in the store until it says it holds it, so a crash of the server after the write hands over
// only what was never acknowledged; a client that does not acknowledge gets everything once, as
// before; and what is sent live during the hand-over comes after what was queued.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>

#include "scenario_steps.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

std::string IdOf(int n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return digits;
}

class ServerQueueHandover : public VuruzTest {
 protected:
  // Hundreds of messages in a burst: the rate limit has tests of its own.
  std::vector<std::string> ExtraArgs() const override { return {"--rate", "0"}; }
  void SetUp() override {
    VuruzTest::SetUp();
    ann = NewUser("ann");
    bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
    bob->Close();
    ASSERT_TRUE(ann->Expect("friend_status"));
  }
  // Messages 0..count-1 from ann to the absent bob, each confirmed as queued.
  void QueueForBob(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) ann->Send(Message(i));
    for (int i = first; i < first + count; ++i) {
      // By id: the statuses of earlier rounds' acknowledgements may come in between.
      auto s = ann->Expect(StatusOf(IdOf(i)));
      ASSERT_TRUE(s) << i;
      ASSERT_EQ(s->Body, "delivered_offline") << i;
    }
  }
  static std::function<bool(const VuruzMessage&)> StatusOf(const std::string& id) {
    return [id](const VuruzMessage& m) { return m.Type == "msg_status" && m.ID == id; };
  }
  VuruzMessage Message(int n) {
    VuruzMessage m = Envelope("msg", "ann", "bob", "m" + std::to_string(n));
    m.ID = IdOf(n);
    return m;
  }
  Client SignInAcknowledging(const std::string& name) {
    auto c = Connect();
    VuruzMessage auth = Envelope("auth", name, "", PasswordOf(name));
    auth.Status = "acks";
    c->Send(auth);
    auto r = c->Expect("auth_result");
    EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
    return c;
  }
  static void Acknowledge(WsTestClient& c, const std::string& id) {
    AcknowledgeMessage(c, "bob", id);
  }
  // An answer the server gives only after every earlier envelope of `c` took effect.
  static void RoundTrip(WsTestClient& c) {
    c.Send(Envelope("search", "", "", "nobody-by-this-name"));
    ASSERT_TRUE(c.Expect("search_results"));
  }
  // Bodies of the "msg" envelopes that arrive until none has come for `quiet`.
  static std::vector<std::string> Bodies(WsTestClient& c, std::chrono::milliseconds quiet = 500ms) {
    std::vector<std::string> out;
    while (auto m = c.Expect("msg", quiet)) out.push_back(m->Body);
    return out;
  }
  static std::function<bool(const VuruzMessage&)> IsOffline(const std::string& who) {
    return [who](const VuruzMessage& m) {
      return m.Type == "friend_status" && m.Sender == who && m.Status == "Offline";
    };
  }
  void KillNineAndStart() {
    ASSERT_EQ(kill(server().Pid(), SIGKILL), 0);
    server().Stop();
    ASSERT_EQ(server().Start(), "");
  }
  Client ann, bob;
};

TEST_F(ServerQueueHandover, AKillAfterTheWriteHandsOverOnlyWhatWasNotAcknowledged) {
  struct Case {
    std::set<int> acknowledged;  // of the three queued
    std::vector<int> again;      // handed over after the kill
  };
  const Case cases[] = {
      {{}, {0, 1, 2}},
      {{0, 1}, {2}},
      {{0, 1, 2}, {}},
  };
  int first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.acknowledged.size() << " acknowledged");
    auto bodies = [&](const std::vector<int>& of) {
      std::vector<std::string> out;
      for (int i : of) out.push_back("m" + std::to_string(first + i));
      return out;
    };
    QueueForBob(3, first);
    auto b = SignInAcknowledging("bob");
    ASSERT_EQ(Bodies(*b), bodies({0, 1, 2}));
    for (int i : c.acknowledged) Acknowledge(*b, IdOf(first + i));
    RoundTrip(*b);
    // Written to bob, not deleted on the write: a crash now keeps what bob did not confirm.
    KillNineAndStart();
    ASSERT_TRUE(b->WaitClosed());
    ann = SignIn("ann");
    auto again = SignInAcknowledging("bob");
    EXPECT_EQ(Bodies(*again), bodies(c.again));
    // Acknowledged this time: gone for good.
    for (int i = 0; i < 3; ++i) Acknowledge(*again, IdOf(first + i));
    RoundTrip(*again);
    again->Close();
    ASSERT_TRUE(ann->Expect(IsOffline("bob")));
    first += 3;
  }
  auto last = SignInAcknowledging("bob");
  EXPECT_EQ(Bodies(*last), std::vector<std::string>{});
}

TEST_F(ServerQueueHandover, AClientThatDoesNotAcknowledgeGetsEverythingOnceAsBefore) {
  QueueForBob(5);
  VuruzMessage group = Envelope("convo_create", "ann");
  group.ConvoID = "convo_1700000000000000001_ann";
  group.ConvoName = "Pair";
  group.Members = {"bob"};
  ann->Send(group);
  VuruzMessage inGroup = Envelope("msg", "ann", group.ConvoID, "to the group");
  inGroup.ID = IdOf(99);
  ann->Send(inGroup);
  RoundTrip(*ann);
  auto b = SignIn("bob", false);
  EXPECT_EQ(Bodies(*b), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  auto g = b->Expect("convo_msg");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, IdOf(99));
  RoundTrip(*b);
  b->Close();
  ASSERT_TRUE(ann->Expect(IsOffline("bob")));
  auto again = SignIn("bob", false);
  EXPECT_EQ(Bodies(*again), std::vector<std::string>{});
  EXPECT_FALSE(again->Expect("convo_msg", 300ms));
}

TEST_F(ServerQueueHandover, AnAcknowledgementOfAnythingNotHandedOverChangesNothing) {
  QueueForBob(2);
  auto b = SignInAcknowledging("bob");
  EXPECT_EQ(Bodies(*b), (std::vector<std::string>{"m0", "m1"}));
  // A live message, an unknown id and a malformed one: none of them is a queued row here.
  ann->Send(Message(7));
  ASSERT_TRUE(b->Expect("msg"));
  for (const std::string& id : {IdOf(7), IdOf(8), std::string("not-an-id")}) Acknowledge(*b, id);
  Acknowledge(*b, IdOf(0));
  RoundTrip(*b);
  b->Close();
  ASSERT_TRUE(ann->Expect(IsOffline("bob")));
  auto again = SignInAcknowledging("bob");
  EXPECT_EQ(Bodies(*again), std::vector<std::string>{"m1"});
}

TEST_F(ServerQueueHandover, WhatIsSentLiveDuringTheHandOverComesAfterTheQueue) {
  constexpr int kQueued = 200, kLive = 50;
  QueueForBob(kQueued);
  auto b = SignInAcknowledging("bob");
  // Right behind the sign-in, while the queue is being handed over.
  for (int i = kQueued; i < kQueued + kLive; ++i) ann->Send(Message(i));
  std::vector<std::string> expected;
  for (int i = 0; i < kQueued + kLive; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(Bodies(*b), expected);
  // Each one, queued or live (or queued after all, when it arrived before bob was routable),
  // is delivered once bob acknowledges it, never lost.
  for (int i = 0; i < kQueued + kLive; ++i) Acknowledge(*b, IdOf(i));
  for (int i = 0; i < kQueued + kLive; ++i) {
    auto s = ann->Expect([id = IdOf(i)](const VuruzMessage& m) {
      return m.Type == "msg_status" && m.ID == id && m.Body == "delivered";
    });
    ASSERT_TRUE(s) << i;
  }
}

}  // namespace
}  // namespace velto::testing
