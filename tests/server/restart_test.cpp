// What survives a restart of the server, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

class ServerRestart : public VuruzTest {};

TEST_F(ServerRestart, QueuedEnvelopesAccountsAndFriendsSurviveARestart) {
  {
    auto ann = NewUser("ann");
    auto bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
    bob->Close();
    ASSERT_TRUE(ann->Expect("friend_status"));  // the server has seen bob go
    for (int i = 0; i < 20; ++i) ann->Send(Envelope("msg", "ann", "bob", "m" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ann->Expect("msg_status"));
  }
  Restart();
  auto bob = SignIn("bob", false);
  auto p = bob->Expect("presence");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sender, "ann");
  for (int i = 0; i < 20; ++i) {
    auto m = bob->Expect("msg");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Body, "m" + std::to_string(i));
  }
}

TEST_F(ServerRestart, SigtermClosesConnectionsAndExitsCleanly) {
  auto ann = NewUser("ann");
  EXPECT_EQ(server().Stop(), 0);
  EXPECT_TRUE(ann->WaitClosed());
  EXPECT_EQ(ann->CloseCode(), 1001);
  ASSERT_EQ(server().Start(), "");
}

// A connection the router does not know (not signed in yet, or between its sign-in answer and
// being routable) is promised the same close.
TEST_F(ServerRestart, SigtermClosesConnectionsNotSignedIn) {
  auto stranger = Connect();
  auto ann = NewUser("ann");
  EXPECT_EQ(server().Stop(), 0);
  for (auto* c : {stranger.get(), ann.get()}) {
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->CloseCode(), 1001);
  }
  ASSERT_EQ(server().Start(), "");
}

}  // namespace
}  // namespace velto::testing
