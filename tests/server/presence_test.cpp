// Sign-in burst, presence announcements, status and mood changes, and the directory.
#include <gtest/gtest.h>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

class ServerPresence : public VuruzTest {
 protected:
  static auto From(const std::string& type, const std::string& sender) {
    return [=](const VuruzMessage& m) { return m.Type == type && m.Sender == sender; };
  }
};

TEST_F(ServerPresence, SignInSendsRequestsFriendsGroupsThenQueuedInThatOrder) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  CreateAccount("cid");
  MakeFriends("ann", *ann, "bob", *bob);
  {
    auto cid = SignIn("cid");
    cid->Send(Envelope("friend_request", "cid", "ann"));
    ASSERT_TRUE(ann->Expect("friend_request"));
  }
  VuruzMessage group = Envelope("convo_create", "bob");
  group.ConvoID = "convo_1700000000000000001_bob";
  group.ConvoName = "Team";
  group.Members = {"ann"};
  bob->Send(group);
  ASSERT_TRUE(ann->Expect("convo_created"));
  ann->Close();
  ASSERT_TRUE(bob->Expect(From("friend_status", "ann")));
  bob->Send(Envelope("msg", "bob", "ann", "first"));
  bob->Send(Envelope("msg", "bob", "ann", "second"));
  ASSERT_TRUE(bob->Expect("msg_status"));
  ASSERT_TRUE(bob->Expect("msg_status"));

  auto again = Connect();
  again->Send(Envelope("auth", "ann", "", PasswordOf("ann")));
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    auto m = again->Next();
    ASSERT_TRUE(m) << "after " << i;
    order.push_back(m->Type + ":" + (m->Body.empty() ? m->Sender : m->Body));
    if (m->Type == "pending_requests") {
      ASSERT_TRUE(m->Results);
      EXPECT_EQ(*m->Results, std::vector<std::string>{"cid"});
    }
    if (m->Type == "presence") {
      EXPECT_EQ(m->Status, "Online");
      EXPECT_EQ(m->PublicKey.size(), 32u);
      EXPECT_EQ(m->KeyFingerprint, e2ee::Fingerprint(KeyOf("bob").Public));
    }
    if (m->Type == "convo_info") {
      EXPECT_EQ(m->ConvoName, "Team");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"auth_result:ann", "pending_requests:", "presence:bob",
                                             "convo_info:", "msg:first", "msg:second"}));
}

TEST_F(ServerPresence, OfflineFriendsAreListedWithTheirLastKey) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  bob->Close();
  ann->Close();
  ASSERT_TRUE(server().WaitForLog("[Vuruz] bob signed out", 5s));
  auto again = SignIn("ann", false);
  auto p = again->Expect("presence");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sender, "bob");
  EXPECT_EQ(p->Status, "Offline");
  const auto& key = KeyOf("bob").Public;
  EXPECT_EQ(p->PublicKey, std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST_F(ServerPresence, AnnouncementReachesOnlineFriendsOnlyAndBadKeysAreNotStored) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  auto eve = NewUser("eve");
  MakeFriends("ann", *ann, "bob", *bob);

  const auto& good = KeyOf("ann").Public;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string fingerprint;
    bool carriesKey;
  };
  std::vector<std::uint8_t> short31(good.begin(), good.end() - 1);
  const Case cases[] = {
      {"good key", {good.begin(), good.end()}, e2ee::Fingerprint(good), true},
      {"31 bytes", short31, e2ee::Fingerprint(short31), false},
      {"wrong fingerprint", {good.begin(), good.end()}, "0000000000000000", false},
  };
  for (const auto& c : cases) {
    VuruzMessage p = Envelope("presence", "ann");
    p.Status = "Online";
    p.PublicKey = c.key;
    p.KeyFingerprint = c.fingerprint;
    ann->Send(p);
    auto seen = bob->Expect(From("presence", "ann"));
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->Status, "Online") << c.name;
    EXPECT_EQ(!seen->PublicKey.empty(), c.carriesKey) << c.name;
  }
  EXPECT_FALSE(eve->Expect(From("presence", "ann"), 300ms)) << "eve is no friend";
  // The stored key is still the good one.
  bob->Close();
  auto later = SignIn("bob", false);
  auto p = later->Expect(From("presence", "ann"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PublicKey, std::vector<std::uint8_t>(good.begin(), good.end()));
}

TEST_F(ServerPresence, StatusUpdatesChangePresenceOrMoodForFriends) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  struct Case {
    std::string body, status, type, shown;
  };
  const Case cases[] = {
      {"Away", "", "friend_status", "Away"},
      {"Do Not Disturb", "", "friend_status", "Do Not Disturb"},
      {"Invisible", "", "friend_status", "Offline"},
      {"Online", "", "friend_status", "Online"},
      {"Out for lunch", "", "profile_update", "Out for lunch"},
      {"Away", "Online", "profile_update", "Away"},  // the home view's mood line
  };
  for (const auto& c : cases) {
    VuruzMessage m = Envelope("status_update", "ann", "", c.body);
    m.Status = c.status;
    ann->Send(m);
    auto seen = bob->Expect(From(c.type, "ann"));
    ASSERT_TRUE(seen) << c.body;
    EXPECT_EQ(c.type == "friend_status" ? seen->Status : seen->Mood, c.shown) << c.body;
  }
}

TEST_F(ServerPresence, InvisibleFriendsLookOfflineAtSignIn) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  bob->Send(Envelope("status_update", "bob", "", "Invisible"));
  ASSERT_TRUE(ann->Expect(From("friend_status", "bob")));
  ann->Close();
  auto again = SignIn("ann", false);
  auto p = again->Expect(From("presence", "bob"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "Offline");
}

TEST_F(ServerPresence, LastConnectionClosingTellsFriendsOffline) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  bob->Close();
  auto s = ann->Expect(From("friend_status", "bob"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "Offline");
}

TEST_F(ServerPresence, SearchFindsNamesIgnoringCasePrefixFirstWithoutOneself) {
  for (const char* n : {"xsam", "sammy", "Sam_Two", "bobsam", "zed"}) CreateAccount(n);
  auto sam = NewUser("sam");
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"SAM", {"Sam_Two", "sammy", "bobsam", "xsam"}},
      {"zed", {"zed"}},
      {"%", {}},
      {"m_t", {"Sam_Two"}},  // '_' is literal, not a wildcard
      {"_", {}},             // under three characters: names that start with it only
      {"sa", {"Sam_Two", "sammy"}},
  };
  for (const auto& c : cases) {
    sam->Send(Envelope("search", "sam", "", c.text));
    auto r = sam->Expect("search_results");
    ASSERT_TRUE(r && r->Results) << c.text;
    EXPECT_EQ(*r->Results, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velto::testing
