// Group creation and group messages.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

// Every test starts with four users signed in: ann is friends with bob and with cid, while eve is
// nobody's friend. ann creates the groups, and the tests check who hears of them and of their
// messages.
class ServerGroups : public VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    ann = NewUser("ann");
    bob = NewUser("bob");
    cid = NewUser("cid");
    eve = NewUser("eve");
    MakeFriends("ann", *ann, "bob", *bob);
    MakeFriends("ann", *ann, "cid", *cid);
  }
  static VuruzMessage Create(const std::string& id, const std::string& name,
                             std::vector<std::string> members) {
    // Groups are always requested in ann's name, so an id is acceptable only if it has digits in
    // the middle and ends in "_ann".
    VuruzMessage m = Envelope("convo_create", "ann");
    m.ConvoID = id;
    m.ConvoName = name;
    m.Members = std::move(members);
    return m;
  }
  Client ann, bob, cid, eve;
};

TEST_F(ServerGroups, CreatorAndFriendsAreToldNonFriendsAreLeftOut) {
  cid->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));  // the server has seen cid go
  ann->Send(Create("convo_1700000000000000001_ann", "Mesh Lords", {"bob", "cid", "eve"}));
  // The creator gets the announcement too. Naming eve, who is no friend, does not spoil the
  // creation; she is just left out of it.
  for (auto* c : {ann.get(), bob.get()}) {
    auto created = c->Expect("convo_created");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Sender, "ann");
    EXPECT_EQ(created->ConvoID, "convo_1700000000000000001_ann");
    EXPECT_EQ(created->ConvoName, "Mesh Lords");
  }
  EXPECT_FALSE(eve->Expect("convo_created", 300ms));
  // cid was offline: the announcement waits in the queue, and the group is listed at sign-in.
  auto later = SignIn("cid", false);
  EXPECT_TRUE(later->Expect("convo_info"));
  EXPECT_TRUE(later->Expect("convo_created"));
}

TEST_F(ServerGroups, MalformedCreationsAreRefused) {
  struct Case {
    const char* why;
    VuruzMessage m;
  };
  // Each case breaks one rule and keeps to the others. The long name has 101 characters, one more
  // than the limit.
  const Case cases[] = {
      {"someone else's id", Create("convo_1_bob", "x", {"bob"})},
      {"no digits", Create("convo__ann", "x", {"bob"})},
      {"not a group id", Create("ann_group", "x", {"bob"})},
      {"empty name", Create("convo_2_ann", "", {"bob"})},
      {"name too long", Create("convo_3_ann", std::string(101, 'n'), {"bob"})},
      {"no friend among members", Create("convo_4_ann", "x", {"eve", "ghost"})},
  };
  for (const auto& c : cases) ann->Send(c.m);
  // All cases are sent before the first check, so one wait covers them. bob is invited in the
  // first five, and ann, as creator, would hear of any that succeeded.
  EXPECT_FALSE(bob->Expect("convo_created", 400ms));
  EXPECT_FALSE(ann->Expect("convo_created", 100ms));
  // 100 characters of UTF-8 are fine, whatever their bytes.
  std::string hundred;
  // Each round adds one character of two bytes, giving 100 characters in 200 bytes. A limit
  // counted in bytes would refuse this name.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
  ann->Send(Create("convo_5_ann", hundred, {"bob"}));
  auto ok = bob->Expect("convo_created");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ConvoName, hundred);
  // A taken id is not created again.
  ann->Send(Create("convo_5_ann", "again", {"cid"}));
  // cid was not invited to the first group with this id, so an announcement to him could only come
  // from the second attempt.
  EXPECT_FALSE(cid->Expect("convo_created", 300ms));
}

TEST_F(ServerGroups, GroupMessagesReachEveryOtherMemberOnlyFromMembers) {
  ann->Send(Create("convo_7_ann", "Team", {"bob", "cid"}));
  for (auto* c : {ann.get(), bob.get(), cid.get()}) ASSERT_TRUE(c->Expect("convo_created"));
  // A group message is an ordinary msg with the group id as its recipient; members receive it as
  // convo_msg.
  bob->Send(Envelope("msg", "bob", "convo_7_ann", "hi all"));
  for (auto* c : {ann.get(), cid.get()}) {
    auto m = c->Expect("convo_msg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Sender, "bob");
    EXPECT_EQ(m->ConvoID, "convo_7_ann");
    EXPECT_EQ(m->Body, "hi all");
  }
  EXPECT_FALSE(bob->Expect("convo_msg", 200ms)) << "not back to the author";
  EXPECT_FALSE(bob->Expect("msg_status", 100ms));

  eve->Send(Envelope("msg", "eve", "convo_7_ann", "let me in"));
  EXPECT_FALSE(ann->Expect("convo_msg", 300ms));

  cid->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));  // the server has seen cid go
  ann->Send(Envelope("msg", "ann", "convo_7_ann", "while you were out"));
  // bob's copy shows that the server has taken up the message before cid signs in again, so cid's
  // copy has to come from the queue.
  ASSERT_TRUE(bob->Expect("convo_msg"));
  auto later = SignIn("cid", false);
  auto queued = later->Expect("convo_msg");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Body, "while you were out");
}

}  // namespace
}  // namespace velto::testing
