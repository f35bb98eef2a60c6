// "delivered" for a recipient that acknowledges: its sender hears it once the recipient says it
// stored the message, not when it is written, for a live message and for one handed over from
// the offline queue; a live one never acknowledged before the connection ends is queued again.
// A recipient that does not acknowledge is answered on the write, as before.
#include <gtest/gtest.h>

#include "scenario_steps.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

std::string IdOf(char digit) {
  return std::string(32, digit);
}

class ServerDeliveryReceipts : public VuruzTest {
 protected:
  // Hundreds of messages in a burst: the rate limit has tests of its own.
  std::vector<std::string> ExtraArgs() const override { return {"--rate", "0"}; }
  void SetUp() override {
    VuruzTest::SetUp();
    ann = NewUser("ann");
    auto bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
    // Each case signs bob in the way it needs.
    SignOut(bob);
  }
  VuruzMessage WithId(const std::string& body, const std::string& id) {
    VuruzMessage m = Envelope("msg", "ann", "bob", body);
    m.ID = id;
    return m;
  }
  Client SignInBob(bool acknowledging) {
    auto c = Connect();
    VuruzMessage auth = Envelope("auth", "bob", "", PasswordOf("bob"));
    if (acknowledging) auth.Status = "acks";
    c->Send(auth);
    auto r = c->Expect("auth_result");
    EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
    return c;
  }
  static void Acknowledge(WsTestClient& c, const std::string& id) {
    AcknowledgeMessage(c, "bob", id);
  }
  void SignOut(Client& bob) {
    bob->Close();
    ASSERT_TRUE(ann->Expect([](const VuruzMessage& m) {
      return m.Type == "friend_status" && m.Sender == "bob" && m.Status == "Offline";
    }));
  }
  // The next status ann hears, or nothing within `wait`.
  std::optional<VuruzMessage> Status(std::chrono::milliseconds wait = 5s) {
    return ann->Expect("msg_status", wait);
  }
  static void ExpectStatus(const std::optional<VuruzMessage>& s, const std::string& body,
                           const std::string& id) {
    ASSERT_TRUE(s) << "no " << body;
    EXPECT_EQ(s->Body, body);
    EXPECT_EQ(s->ID, id);
    EXPECT_EQ(s->Sender, "bob");
  }
  Client ann;
};

TEST_F(ServerDeliveryReceipts, ALiveMessageIsDeliveredOnlyOnceAcknowledged) {
  auto bob = SignInBob(true);
  ann->Send(WithId("E2EE:01", IdOf('1')));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, IdOf('1'));
  EXPECT_FALSE(Status(500ms)) << "written is not stored";
  // Another id, or a second ack of the same one, says nothing more.
  Acknowledge(*bob, IdOf('9'));
  Acknowledge(*bob, IdOf('1'));
  ExpectStatus(Status(), "delivered", IdOf('1'));
  Acknowledge(*bob, IdOf('1'));
  EXPECT_FALSE(Status(500ms));
}

TEST_F(ServerDeliveryReceipts, ALiveMessageNeverAcknowledgedIsQueuedAgainAndDeliveredLater) {
  auto bob = SignInBob(true);
  ann->Send(WithId("E2EE:01", IdOf('1')));
  ASSERT_TRUE(bob->Expect("msg"));
  SignOut(bob);
  // Lost with the connection as far as anyone knows: kept for bob, never "delivered".
  ExpectStatus(Status(), "delivered_offline", IdOf('1'));
  auto back = SignInBob(true);
  auto again = back->Expect("msg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, IdOf('1'));
  EXPECT_FALSE(Status(500ms));
  Acknowledge(*back, IdOf('1'));
  ExpectStatus(Status(), "delivered", IdOf('1'));
  // Acknowledged: not handed over a third time.
  SignOut(back);
  auto last = SignInBob(true);
  EXPECT_FALSE(last->Expect("msg", 500ms));
}

TEST_F(ServerDeliveryReceipts, AQueuedMessageIsDeliveredToItsOnlineSenderOnceAcknowledged) {
  ann->Send(WithId("E2EE:02", IdOf('2')));
  ExpectStatus(Status(), "delivered_offline", IdOf('2'));
  auto bob = SignInBob(true);
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, IdOf('2'));
  EXPECT_FALSE(Status(500ms)) << "handed over is not stored";
  Acknowledge(*bob, IdOf('2'));
  ExpectStatus(Status(), "delivered", IdOf('2'));
}

TEST_F(ServerDeliveryReceipts, ASenderOfflineAtTheAcknowledgementIsOwedNothing) {
  ann->Send(WithId("E2EE:03", IdOf('3')));
  ExpectStatus(Status(), "delivered_offline", IdOf('3'));
  ann->Close();
  auto bob = SignInBob(true);
  ASSERT_TRUE(bob->Expect("msg"));
  Acknowledge(*bob, IdOf('3'));
  bob->Send(Envelope("search", "", "", "nobody-by-this-name"));
  ASSERT_TRUE(bob->Expect("search_results"));
  ann = SignIn("ann");
  EXPECT_FALSE(Status(500ms));
}

TEST_F(ServerDeliveryReceipts, ARecipientThatDoesNotAcknowledgeIsAnsweredAsBefore) {
  // Live: "delivered" on the write.
  auto bob = SignInBob(false);
  ann->Send(WithId("E2EE:04", IdOf('4')));
  ASSERT_TRUE(bob->Expect("msg"));
  ExpectStatus(Status(), "delivered", IdOf('4'));
  // Queued and handed over: nothing after "delivered_offline", whatever the client sends.
  SignOut(bob);
  ann->Send(WithId("E2EE:05", IdOf('5')));
  ExpectStatus(Status(), "delivered_offline", IdOf('5'));
  auto back = SignInBob(false);
  ASSERT_TRUE(back->Expect("msg"));
  Acknowledge(*back, IdOf('5'));
  EXPECT_FALSE(Status(500ms));
}

TEST_F(ServerDeliveryReceipts, BeyondWhatAConnectionMayOweTheWriteCountsAsBefore) {
  // The server keeps at most 512 unacknowledged live messages per connection.
  constexpr int kOwed = 512, kBeyond = 8;
  auto idOf = [](int n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    return std::string(digits);
  };
  auto bob = SignInBob(true);
  for (int i = 0; i < kOwed + kBeyond; ++i) ann->Send(WithId("m" + std::to_string(i), idOf(i)));
  for (int i = 0; i < kOwed + kBeyond; ++i) ASSERT_TRUE(bob->Expect("msg")) << i;
  std::vector<std::string> early;
  while (auto s = Status(500ms)) early.push_back(s->ID);
  std::vector<std::string> beyond;
  for (int i = kOwed; i < kOwed + kBeyond; ++i) beyond.push_back(idOf(i));
  EXPECT_EQ(early, beyond);
  // The rest on their acknowledgement, each once.
  for (int i = 0; i < kOwed + kBeyond; ++i) Acknowledge(*bob, idOf(i));
  for (int i = 0; i < kOwed; ++i) {
    auto s = Status();
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->Body, "delivered");
    EXPECT_EQ(s->ID, idOf(i));
  }
  EXPECT_FALSE(Status(500ms));
}

}  // namespace
}  // namespace velto::testing
