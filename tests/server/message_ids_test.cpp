// A chat message's id: relayed with it, kept with it in the offline queue, and echoed in every
// status about it; a message without one is answered as before.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

std::string IdOf(char digit) {
  return std::string(32, digit);
}

class ServerMessageIds : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override { return {"--queue-limit", "2"}; }
  void SetUp() override {
    VuruzTest::SetUp();
    ann = NewUser("ann");
    bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
  }
  VuruzMessage WithId(const std::string& body, const std::string& id) {
    VuruzMessage m = Envelope("msg", "ann", "bob", body);
    m.ID = id;
    return m;
  }
  void SignOutBob() {
    bob->Close();
    ASSERT_TRUE(ann->Expect("friend_status"));
  }
  Client ann, bob;
};

TEST_F(ServerMessageIds, AWrittenMessageKeepsItsIdAndItsSenderHearsDelivered) {
  ann->Send(WithId("E2EE:01", IdOf('1')));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, IdOf('1'));
  auto status = ann->Expect("msg_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Body, "delivered");
  EXPECT_EQ(status->Sender, "bob");
  EXPECT_EQ(status->ID, IdOf('1'));
}

TEST_F(ServerMessageIds, AnythingButAWellFormedIdIsLeftBehindAndAnsweredAsBefore) {
  for (const std::string& id : {std::string("1234"), std::string(32, 'A'), std::string(33, 'a'),
                                std::string(31, 'a') + "g"}) {
    ann->Send(WithId("x", id));
    auto got = bob->Expect("msg");
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->ID, "") << id;
  }
  EXPECT_FALSE(ann->Expect("msg_status", 300ms)) << "no delivered without an id";
}

TEST_F(ServerMessageIds, AQueuedMessageKeepsItsIdAndEveryStatusNamesIt) {
  SignOutBob();
  // The queue holds two: the third pushes the first out.
  for (char d : {'1', '2', '3'}) ann->Send(WithId(std::string(1, d), IdOf(d)));
  std::vector<std::string> queued, dropped;
  for (int i = 0; i < 4; ++i) {
    auto s = ann->Expect("msg_status");
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->Sender, "bob");
    (s->Body == "delivered_offline" ? queued : dropped).push_back(s->ID);
  }
  EXPECT_EQ(queued, (std::vector<std::string>{IdOf('1'), IdOf('2'), IdOf('3')}));
  EXPECT_EQ(dropped, (std::vector<std::string>{IdOf('1')}));
  auto again = SignIn("bob", false);
  for (char d : {'2', '3'}) {
    auto got = again->Expect("msg");
    ASSERT_TRUE(got) << d;
    EXPECT_EQ(got->Body, std::string(1, d));
    EXPECT_EQ(got->ID, IdOf(d));
  }
  // Handed over from the queue: nobody was told "delivered" for it.
  EXPECT_FALSE(ann->Expect("msg_status", 300ms));
}

TEST_F(ServerMessageIds, AGroupMessageKeepsItsIdForEveryMember) {
  VuruzMessage create = Envelope("convo_create", "ann");
  create.ConvoID = "convo_1700000000000000001_ann";
  create.ConvoName = "Pair";
  create.Members = {"bob"};
  ann->Send(create);
  ASSERT_TRUE(bob->Expect("convo_created"));
  VuruzMessage m = Envelope("msg", "ann", "convo_1700000000000000001_ann", "all");
  m.ID = IdOf('9');
  ann->Send(m);
  auto got = bob->Expect("convo_msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, IdOf('9'));
}

}  // namespace
}  // namespace velto::testing
