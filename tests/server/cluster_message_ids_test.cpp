// A chat message's id across nodes: carried over the bus, kept in the shared queue, and echoed
// in the statuses the sender's node sends; for a recipient that acknowledges, "delivered" comes
// from its acknowledgement on the other node.
#include "cluster_fixture.hpp"

namespace velto::testing {
namespace {

class ServerClusterMessageIds : public ClusterTest {
 protected:
  Client SignInAcknowledging(int nodeIndex, const std::string& name) {
    auto c = Connect(nodeIndex);
    VuruzMessage auth = Envelope("auth", name, "", PasswordOf(name));
    auth.Status = "acks";
    c->Send(auth);
    auto r = c->Expect("auth_result");
    EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
    return c;
  }
  static void Acknowledge(WsTestClient& c, const std::string& id) {
    VuruzMessage ack = Envelope("msg_ack", "bob");
    ack.ID = id;
    c.Send(ack);
  }
  static void ExpectStatus(const std::optional<VuruzMessage>& s, const std::string& body,
                           const std::string& id) {
    ASSERT_TRUE(s) << "no " << body;
    EXPECT_EQ(s->Body, body);
    EXPECT_EQ(s->ID, id);
  }
  static std::function<bool(const VuruzMessage&)> IsOffline(const std::string& who) {
    return [who](const VuruzMessage& m) {
      return m.Type == "friend_status" && m.Sender == who && m.Status == "Offline";
    };
  }
};

TEST_F(ServerClusterMessageIds, TheIdCrossesTheBusAndTheSharedQueue) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  VuruzMessage m = Envelope("msg", "ann", "bob", "E2EE:01");
  m.ID = std::string(32, 'c');
  ann->Send(m);
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, m.ID);
  // Acknowledged by the node that holds bob.
  auto delivered = ann->Expect("msg_status");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Body, "delivered");
  EXPECT_EQ(delivered->ID, m.ID);

  bob->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));
  m.ID = std::string(32, 'd');
  m.Body = "E2EE:02";
  ann->Send(m);
  auto queued = ann->Expect("msg_status");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Body, "delivered_offline");
  EXPECT_EQ(queued->ID, m.ID);
  auto back = SignIn(2, "bob", false);
  auto later = back->Expect("msg");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Body, "E2EE:02");
  EXPECT_EQ(later->ID, m.ID);
}

TEST_F(ServerClusterMessageIds, AnAcknowledgementOnAnotherNodeIsWhatMakesItDelivered) {
  auto ann = NewUser(0, "ann");
  auto first = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *first);
  first->Close();
  ASSERT_TRUE(ann->Expect(IsOffline("bob")));

  // Live over the bus: written on node 1, delivered only once bob says he has it.
  auto bob = SignInAcknowledging(1, "bob");
  VuruzMessage m = Envelope("msg", "ann", "bob", "E2EE:01");
  m.ID = std::string(32, 'a');
  ann->Send(m);
  ASSERT_TRUE(bob->Expect("msg"));
  EXPECT_FALSE(ann->Expect("msg_status", 500ms));
  Acknowledge(*bob, m.ID);
  ExpectStatus(ann->Expect("msg_status"), "delivered", m.ID);

  // Never acknowledged before bob goes: queued again, in the shared queue.
  m.ID = std::string(32, 'b');
  m.Body = "E2EE:02";
  ann->Send(m);
  ASSERT_TRUE(bob->Expect("msg"));
  bob->Close();
  ExpectStatus(ann->Expect("msg_status"), "delivered_offline", m.ID);
  ASSERT_TRUE(ann->Expect(IsOffline("bob")));

  // Handed over on a third node: its acknowledgement reaches ann on node 0.
  auto back = SignInAcknowledging(2, "bob");
  auto again = back->Expect("msg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, m.ID);
  EXPECT_FALSE(ann->Expect("msg_status", 500ms));
  Acknowledge(*back, m.ID);
  ExpectStatus(ann->Expect("msg_status"), "delivered", m.ID);
}

}  // namespace
}  // namespace velto::testing
