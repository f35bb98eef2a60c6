// A chat message's id across nodes: carried over the bus, kept in the shared queue, and echoed
// in the statuses the sender's node sends.
#include "cluster_fixture.hpp"

namespace velto::testing {
namespace {

class ServerClusterMessageIds : public ClusterTest {};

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

}  // namespace
}  // namespace velto::testing
