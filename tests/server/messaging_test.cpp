// One-to-one messages, the offline queue, call signalling, keys and the sender checks.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

class ServerMessaging : public VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    ann = NewUser("ann");
    bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
  }
  Client ann, bob;
};

TEST_F(ServerMessaging, MessageToAnOnlineUserIsRelayedWithTheSenderSet) {
  VuruzMessage m = Envelope("msg", "", "Bob", "E2EE:00ff");
  ann->Send(m);
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, "ann");
  EXPECT_EQ(got->Body, "E2EE:00ff");
  EXPECT_FALSE(ann->Expect("msg_status", 200ms));
}

TEST_F(ServerMessaging, MessageToAnOfflineUserIsQueuedAndConfirmed) {
  bob->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));  // the server has seen bob go
  ann->Send(Envelope("msg", "ann", "bob", "hello later"));
  auto status = ann->Expect("msg_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Sender, "bob");
  EXPECT_EQ(status->Body, "delivered_offline");
  auto again = SignIn("bob", false);
  auto got = again->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "hello later");
  // Delivered once: a further sign-in gets nothing more.
  again->Close();
  auto third = SignIn("bob", false);
  EXPECT_FALSE(third->Expect("msg", 300ms));
  EXPECT_FALSE(server().Logged("hello later"));
}

TEST_F(ServerMessaging, MessageToUnknownUserIsDroppedAndLogged) {
  ann->Send(Envelope("msg", "ann", "nobody_at_all", "x"));
  EXPECT_TRUE(server().WaitForLog("dropped msg from ann to unknown user nobody_at_all", 2s));
  EXPECT_FALSE(ann->Expect("msg_status", 100ms));
}

TEST_F(ServerMessaging, SpoofedSendersAreDropped) {
  auto eve = NewUser("eve");
  for (const char* type : {"msg", "typing", "call_offer", "friend_request", "status_update"}) {
    eve->Send(Envelope(type, "ann", "bob", "Away"));
  }
  EXPECT_FALSE(bob->Next(400ms));
  EXPECT_TRUE(
      server().WaitForLog("dropped msg from eve: sender ann is not the signed-in user", 5s));
}

TEST_F(ServerMessaging, LiveOnlyEnvelopesAreRelayedButNeverQueued) {
  for (const char* type : {"typing", "call_answer", "call_restart", "ice_candidate", "call_end",
                           "call_reject", "mesh_card"}) {
    VuruzMessage m = Envelope(type, "ann", "bob");
    m.SDP = "v=0";
    m.Candidate = "candidate:1";
    ann->Send(m);
    auto got = bob->Expect(type);
    ASSERT_TRUE(got) << type;
    EXPECT_EQ(got->Sender, "ann");
  }
  bob->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));
  for (const char* type : {"typing", "call_answer", "call_restart", "ice_candidate", "call_end",
                           "call_reject", "mesh_card"})
    ann->Send(Envelope(type, "ann", "bob"));
  EXPECT_FALSE(ann->Next(300ms));
  auto again = SignIn("bob", false);
  EXPECT_FALSE(again->Expect(
      [](const VuruzMessage& m) {
        return m.Type == "typing" || m.Type == "call_end" || m.Type == "mesh_card";
      },
      300ms));
}

TEST_F(ServerMessaging, CallOfferToAnOfflineUserIsAnsweredWithCallError) {
  VuruzMessage offer = Envelope("call_offer", "ann", "bob");
  offer.SDP = "v=0";
  ann->Send(offer);
  ASSERT_TRUE(bob->Expect("call_offer"));
  bob->Close();
  // Once ann hears bob went offline, the server has seen the close.
  ASSERT_TRUE(ann->Expect([](const VuruzMessage& m) {
    return m.Type == "friend_status" && m.Sender == "bob" && m.Status == "Offline";
  }));
  ann->Send(offer);
  auto e = ann->Expect("call_error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, "bob is offline");
}

TEST_F(ServerMessaging, TelephoneCallsAreRefused) {
  ann->Send(Envelope("pstn_call", "ann", "", "+15551234"));
  auto e = ann->Expect("call_error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, "Telephone calls are not available on this server");
}

TEST_F(ServerMessaging, KeyRequestsAreRelayedOrAnsweredForAnOfflineFriend) {
  ann->Send(Envelope("key_request", "ann", "bob"));
  auto relayed = bob->Expect("key_request");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Sender, "ann");

  // bob's key reply travels back as "presence".
  VuruzMessage reply = Envelope("presence", "bob", "ann");
  const auto& key = KeyOf("bob").Public;
  reply.PublicKey.assign(key.begin(), key.end());
  reply.KeyFingerprint = e2ee::Fingerprint(key);
  bob->Send(reply);
  auto back = ann->Expect("presence");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sender, "bob");
  EXPECT_EQ(back->KeyFingerprint, reply.KeyFingerprint);

  bob->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));
  ann->Send(Envelope("key_request", "ann", "bob"));
  auto onBehalf = ann->Expect("presence");
  ASSERT_TRUE(onBehalf);
  EXPECT_EQ(onBehalf->Sender, "bob");
  EXPECT_EQ(onBehalf->Recipient, "ann");
  EXPECT_EQ(onBehalf->Status, "Offline");
  EXPECT_EQ(onBehalf->PublicKey, reply.PublicKey);

  for (const char* to : {"nobody_at_all", "convo_1_ann", ""})
    ann->Send(Envelope("key_request", "ann", to));
  EXPECT_FALSE(ann->Next(300ms));
}

TEST_F(ServerMessaging, KeysGoOnlyToFriends) {
  auto eve = NewUser("eve");
  eve->Send(Envelope("key_request", "eve", "ann"));
  EXPECT_FALSE(ann->Expect("key_request", 300ms));
  EXPECT_FALSE(eve->Expect("presence", 100ms));
  VuruzMessage reply = Envelope("presence", "eve", "ann");
  reply.Status = "Online";
  eve->Send(reply);
  EXPECT_FALSE(ann->Expect("presence", 300ms));
}

TEST_F(ServerMessaging, MeshCardsGoOnlyToFriendsWithOnlyTheirBody) {
  VuruzMessage card = Envelope("mesh_card", "ann", "bob", "E2EE:00");
  card.Status = "Online";
  card.PublicKey.assign(32, 7);
  card.KeyFingerprint = "0123456789abcdef";
  ann->Send(card);
  auto got = bob->Expect("mesh_card");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "E2EE:00");
  EXPECT_TRUE(got->Status.empty() && got->PublicKey.empty() && got->KeyFingerprint.empty());
  auto eve = NewUser("eve");
  eve->Send(Envelope("mesh_card", "eve", "ann", "E2EE:00"));
  EXPECT_FALSE(ann->Expect("mesh_card", 300ms));
}

}  // namespace
}  // namespace velto::testing
