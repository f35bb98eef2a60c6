// Frame size, unreadable frames, rate and queue limits, kicking, keep-alives and paths.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

class ServerLimits : public VuruzTest {
  // Sets the limits low enough for a test to reach them with a few messages. The counts expected
  // below follow from these numbers, so a change here has to be carried into the tests.
  std::vector<std::string> ExtraArgs() const override {
    return {"--keepalive",
            "0.2",
            "--queue-limit",
            "3",
            "--stranger-queue-limit",
            "3",
            "--stranger-queue-per-sender",
            "2",
            "--rate",
            "20",
            "--burst",
            "40"};
  }
};

TEST_F(ServerLimits, FramesOver256KiBCloseTheConnectionWith1009) {
  auto ann = NewUser("ann");
  // One byte over the limit. The content is no envelope either, but that alone would leave the
  // connection open, so the close has to come from the size.
  ann->SendRaw(std::string(256 * 1024 + 1, 'x'));
  ASSERT_TRUE(ann->WaitClosed());
  EXPECT_EQ(ann->CloseCode(), 1009);
}

TEST_F(ServerLimits, AFrameOfExactly256KiBIsRead) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  VuruzMessage m = Envelope("msg", "ann", "bob");
  std::string frame = protocol::EncodeFrame(m);
  // The frame with an empty body gives the size of everything else, and the body fills the rest. A
  // "b" needs no escaping in JSON, so each one adds exactly one byte; the assertion below confirms
  // the sum.
  m.Body = std::string(256 * 1024 - frame.size(), 'b');
  ASSERT_EQ(protocol::EncodeFrame(m).size(), 256u * 1024);
  ann->Send(m);
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body.size(), m.Body.size());
}

TEST_F(ServerLimits, FramesThatAreNotEnvelopesAreIgnoredAndTheConnectionStays) {
  auto ann = NewUser("ann");
  for (const char* junk : {"not json", "[1,2]", "{\"type\": 5}", "{\"sender\":", ""})
    ann->SendRaw(junk);
  // This call is answered with call_error, which makes it a probe for whether the connection is
  // still being served.
  ann->SendRaw("{\"type\":\"pstn_call\",\"body\":\"1\"}");
  auto e = ann->Expect("call_error");
  ASSERT_TRUE(e) << "still served after the junk";
  EXPECT_FALSE(ann->IsClosed());
  EXPECT_TRUE(server().WaitForLog("not an envelope", 5s));
  // The log may say that a frame was unreadable but must not repeat what was in it.
  EXPECT_FALSE(server().Logged("not json"));
}

TEST_F(ServerLimits, AFloodIsCutToTheRate) {
  auto ann = NewUser("ann");
  // Each call that passes the limiter brings one call_error, so counting the answers counts the
  // frames let through. With a burst of 40 and 20 more per second, 100 answers would take about
  // three seconds of sending.
  for (int i = 0; i < 200; ++i) ann->Send(Envelope("pstn_call", "ann", "", "1"));
  int answered = 0;
  while (ann->Expect("call_error", 500ms)) ++answered;
  EXPECT_GE(answered, 30);  // the burst, less the sign-in's frames, plus what refills
  EXPECT_LT(answered, 100);
  EXPECT_TRUE(server().WaitForLog("rate limit: dropping frames from 127.0.0.1", 5s));
}

TEST_F(ServerLimits, TheOfflineQueueKeepsTheNewest) {
  auto ann = NewUser("ann");
  {
    auto away = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *away);
  }
  // Leaving the block destroys bob's client. The messages must wait until the server has noticed,
  // or they would not go to the offline queue.
  ASSERT_TRUE(server().WaitForLog("[Vuruz] bob signed out", 5s));
  ann->ClearInbox();
  for (int i = 1; i <= 5; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i)));
  // All five are reported as queued, including the two that are pushed out later.
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(ann->Expect([](const VuruzMessage& m) { return m.Body == "delivered_offline"; }));
  // The sender of a message that made room is told it was dropped.
  auto dropped = ann->Expect([](const VuruzMessage& m) { return m.Body == "not_sent"; });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Sender, "bob");
  EXPECT_NE(dropped->Error.find("offline queue of bob is full"), std::string::npos);
  auto bob = SignIn("bob", false);
  std::vector<std::string> bodies;
  while (auto m = bob->Expect("msg", 300ms)) bodies.push_back(m->Body);
  // The queue holds three, so message 4 pushes out 1 and message 5 pushes out 2.
  EXPECT_EQ(bodies, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(server().WaitForLog("queue of bob is full: dropped the 1 oldest envelope(s)", 5s));
}

TEST_F(ServerLimits, AStrangersFloodNeverPushesOutAFriendsMessage) {
  auto ann = NewUser("ann");
  {
    auto away = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *away);
  }
  ASSERT_TRUE(server().WaitForLog("[Vuruz] bob signed out", 5s));
  ann->ClearInbox();
  ann->Send(Envelope("msg", "ann", "bob", "from a friend"));
  ASSERT_TRUE(ann->Expect([](const VuruzMessage& m) { return m.Body == "delivered_offline"; }));

  auto eve = NewUser("eve");
  for (int i = 1; i <= 6; ++i)
    eve->Send(Envelope("msg", "eve", "bob", "flood " + std::to_string(i)));
  // The strangers' share holds three, but one stranger only two of them; each message beyond is
  // refused, and eve is told.
  for (int i = 0; i < 4; ++i) {
    // Six messages less the two kept for one stranger leave four refusals.
    auto refused = eve->Expect("msg_status");
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->Body, "not_sent");
    EXPECT_EQ(refused->Status, "error");
    EXPECT_EQ(refused->Sender, "bob");
  }
  EXPECT_FALSE(eve->Expect("msg_status", 300ms)) << "nothing about what was kept";
  EXPECT_FALSE(ann->Expect("msg_status", 100ms)) << "the friend's message was not dropped";

  // Another stranger still finds room, until the share itself is full.
  auto ivy = NewUser("ivy");
  ivy->Send(Envelope("msg", "ivy", "bob", "from ivy"));
  ivy->Send(Envelope("msg", "ivy", "bob", "ivy again"));
  // eve's two messages and ivy's first fill the strangers' share of three. ivy's second is refused
  // although she is still below her own limit of two.
  auto refused = ivy->Expect("msg_status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Body, "not_sent");
  EXPECT_FALSE(ivy->Expect("msg_status", 300ms));

  auto bob = SignIn("bob", false);
  std::vector<std::string> bodies;
  while (auto m = bob->Expect("msg", 300ms)) bodies.push_back(m->Body);
  // Four messages survive a queue limit of three because the strangers' share is counted apart
  // from the friends' messages.
  EXPECT_EQ(bodies, (std::vector<std::string>{"from a friend", "flood 1", "flood 2", "from ivy"}));
}

TEST_F(ServerLimits, ASecondSignInKicksTheFirst) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  auto second = SignIn("ann");
  auto kicked = ann->Expect("kicked");
  ASSERT_TRUE(kicked);
  EXPECT_FALSE(kicked->Body.empty());
  EXPECT_TRUE(ann->WaitClosed());
  // The user stays online: friends hear no "Offline", and messages reach the new connection.
  EXPECT_FALSE(bob->Expect(
      [](const VuruzMessage& m) { return m.Type == "friend_status" && m.Status == "Offline"; },
      300ms));
  bob->Send(Envelope("msg", "bob", "ann", "to the new one"));
  EXPECT_TRUE(second->Expect("msg"));
}

TEST_F(ServerLimits, SignedInConnectionsGetKeepAlives) {
  // This client never signs in. It is opened before ann's, so it has been connected for longer
  // than several keep-alive intervals of 0.2 seconds by the time it is checked.
  auto pre = Connect();
  auto ann = NewUser("ann");
  EXPECT_TRUE(ann->Expect("keepalive", 2s));
  EXPECT_TRUE(ann->Expect("keepalive", 2s));
  EXPECT_FALSE(pre->Expect("keepalive", 300ms)) << "only signed-in connections";
}

TEST_F(ServerLimits, BothPathsServeWebSocketAndOthersAreRefused) {
  CreateAccount("ann");
  ConnectOptions cable;
  cable.path = "/cable";
  auto c = Connect(cable);
  auto r = Auth(*c, "ann", PasswordOf("ann"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "ok");
  WsTestClient other;
  ConnectOptions wrong;
  wrong.path = "/socket";
  // Connect returns an error text, which is empty when the connection succeeds.
  EXPECT_NE(other.Connect(server().Port(), wrong), "");
}

}  // namespace
}  // namespace velto::testing
