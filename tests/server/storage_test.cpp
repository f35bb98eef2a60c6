// Both stores on real databases: an SQLite file and a PostgreSQL cluster of the test's own. Each
// case runs against both, so the two keep the same contract.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/storage/postgres/pg_storage.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"
#include "service_process.hpp"

namespace velto::server {
namespace {

// One cluster per test process; every test gets a database of its own.
velto::testing::PostgresServer& SharedPostgres() {
  // Built on the first call, so a run of the SQLite cases alone never creates it. Each PostgreSQL
  // test calls Start() on this same object, so Start() has to report success again when the
  // cluster is already up.
  static velto::testing::PostgresServer server;
  return server;
}

// The parameter names the backend, and only SetUp() and open() look at it. The test bodies reach
// the store through the Storage interface alone, so an expectation that holds for one backend must
// hold for the other. url_ stays empty for SQLite; dir_ is made for both.
class ServerStorage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuruz-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    if (GetParam() == "postgresql") {
      ASSERT_EQ(SharedPostgres().Start(), "");
      url_ = SharedPostgres().CreateDatabase();
      ASSERT_FALSE(url_.empty());
    }
    open();
  }
  void TearDown() override {
    // The store goes first, so that no SQLite file is open when its directory is removed.
    db.reset();
    std::filesystem::remove_all(dir_);
  }
  void open() {
    // The old store is gone before the new one opens. A second call within a test returns to the
    // same file or the same database URL, so the data must have been stored to be seen again.
    db.reset();
    std::string error;
    if (GetParam() == "postgresql")
      db = PgStorage::Open(url_, 4, error);
    else
      db = SqliteStorage::Open((dir_ / "v.db").string(), error);
    ASSERT_TRUE(db) << error;
  }
  void add(const std::string& name, bool verified = true) {
    Account a;
    a.name = name;
    a.email = name + "@x";
    a.passwordHash = "h";
    a.verified = verified;
    ASSERT_EQ(db->CreateAccount(a, 100), CreateAccountResult::Created) << name;
  }
  std::filesystem::path dir_;
  std::string url_;
  std::unique_ptr<Storage> db;
};

TEST_P(ServerStorage, NamesAreUniqueIgnoringCaseAndKeepTheirSpelling) {
  add("Ann");
  Account again;
  // Differs from the stored name in case only, which must count as the same name. The lookup below
  // uses a third spelling and still gets back the one given at creation.
  again.name = "ANN";
  again.passwordHash = "h";
  EXPECT_EQ(db->CreateAccount(again, 100), CreateAccountResult::NameTaken);
  auto a = db->FindAccount("aNN");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Ann");
}

TEST_P(ServerStorage, UnverifiedNamesComeFreeWhenTheirCodeExpires) {
  add("bob", false);
  ASSERT_TRUE(db->SetVerificationCode("bob", {"c", 200}));
  Account b;
  b.name = "Bob";
  b.passwordHash = "h2";
  // The code expires at 200. At 150 the unverified account still holds its name; at 201 the name
  // is free, and the new account replaces the old one along with its code.
  EXPECT_EQ(db->CreateAccount(b, 150), CreateAccountResult::NameTaken);
  EXPECT_EQ(db->CreateAccount(b, 201), CreateAccountResult::Created);
  EXPECT_EQ(db->FindAccount("bob")->passwordHash, "h2");
  EXPECT_FALSE(db->FindVerificationCode("bob"));
}

TEST_P(ServerStorage, QueueIsOrderedBoundedAndSurvivesReopening) {
  add("ann");
  // Three frames and 1 MiB: the few bytes queued here never come near the second bound, so only
  // the frame count can cause a drop.
  QueueLimits three{3, 1 << 20};
  for (int i = 0; i < 5; ++i) {
    auto r = db->Enqueue({{"ann", "f" + std::to_string(i)}}, three);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].id, 0);
    // The first three frames fit. Queuing f3 (i = 3) drops f0 and queuing f4 drops f1; the dropped
    // frames come back by content, so the caller can tell what was lost.
    EXPECT_EQ(r[0].droppedFrames, i >= 3 ? std::vector<std::string>{"f" + std::to_string(i - 3)}
                                         : std::vector<std::string>{});
  }
  auto unknown = db->Enqueue({{"nobody", "x"}}, three);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].id, 0) << "no queue for unknown users";
  // Reopened before reading, so the frames and their order have to come from the database.
  open();
  auto q = db->QueuedFor("ANN", 0, 100);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].frame, "f2");
  EXPECT_EQ(q[2].frame, "f4");
  db->DeleteQueued(q[0].id);
  EXPECT_EQ(db->QueuedFor("ann", 0, 100).size(), 2u);
  // The cursor is the id of f3, and f2 was deleted above. Entries at the cursor itself are left
  // out, so f4 is the only one on this page.
  auto page = db->QueuedFor("ann", q[1].id, 100);
  ASSERT_EQ(page.size(), 1u) << "only ids after the cursor";
  EXPECT_EQ(page[0].frame, "f4");
  EXPECT_EQ(db->QueuedFor("ann", 0, 1).size(), 1u);
}

TEST_P(ServerStorage, QueueBytesAreBoundedFromTheOldestEnd) {
  add("ann");
  // Up to 100 frames but only 10 bytes, so here the byte bound alone decides.
  QueueLimits tenBytes{100, 10};
  struct Case {
    std::string frame;
    bool stored;
    std::vector<std::string> dropped;
  };
  // Each row: what is queued, whether it is kept, and what makes room for it.
  std::vector<Case> cases = {
      {"aaaa", true, {}},         {"bbbb", true, {}},
      {"cccc", true, {"aaaa"}},   {"dddddddd", true, {"bbbb", "cccc"}},
      {"eeeeeeeeeee", false, {}},  // bigger than the whole bound: refused, nothing dropped
  };
  // The rows build on each other. "aaaa" and "bbbb" make 8 bytes; "cccc" would make 12, so "aaaa"
  // goes. "dddddddd" would make 16, and 12 after dropping "bbbb", so "cccc" has to go as well. The
  // last frame has 11 bytes and could not fit even in an empty queue, so it must not cost the
  // stored one its place.
  for (const auto& c : cases) {
    auto r = db->Enqueue({{"ann", c.frame}}, tenBytes);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id != 0, c.stored) << c.frame;
    EXPECT_EQ(r[0].droppedFrames, c.dropped) << c.frame;
  }
  auto q = db->QueuedFor("ann", 0, 100);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].frame, "dddddddd");
}

TEST_P(ServerStorage, StrangersHaveAShareOfTheQueueApartFromFriends) {
  add("ann");
  // Friends: 2 frames; strangers: 2 frames and 10 bytes.
  QueueLimits limits{2, 1 << 20, 2, 10};
  struct Case {
    std::string frame;
    bool fromStranger;
    bool stored;
    std::vector<std::string> dropped;
  };
  // Order matters, as each row meets the queue the earlier ones left. "s1" and "s2345678" use 2 +
  // 8 = 10 bytes, the whole strangers' share, so "s3" is refused. Strangers are refused when full,
  // while friends push out their own oldest frame: "friend3" removes "friend1" although "s1" and
  // "s2345678" are also there.
  std::vector<Case> cases = {
      {"friend1", false, true, {}},
      {"s1", true, true, {}},
      {"s2345678", true, true, {}},
      {"s3", true, false, {}},  // the strangers' bytes are full: refused, nothing dropped
      {"friend2", false, true, {}},
      {"friend3", false, true, {"friend1"}},  // friends push out friends only
      {"s4", true, false, {}},
      {"s", true, false, {}},  // the strangers' frames are full too
  };
  for (const auto& c : cases) {
    auto r = db->Enqueue({{"ann", c.frame, c.fromStranger}}, limits);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id != 0, c.stored) << c.frame;
    EXPECT_EQ(r[0].droppedFrames, c.dropped) << c.frame;
  }
  std::vector<std::string> kept;
  // Both kinds come back in one sequence, in the order they were queued and not grouped by sender.
  for (const auto& q : db->QueuedFor("ann", 0, 100)) kept.push_back(q.frame);
  EXPECT_EQ(kept, (std::vector<std::string>{"s1", "s2345678", "friend2", "friend3"}));
  // Handed over, a stranger's frame makes room for the next.
  db->DeleteQueued(db->QueuedFor("ann", 0, 1).at(0).id);
  // "s1" was the oldest entry and is now deleted. That leaves one stranger's frame of 8 bytes, so
  // the 2 bytes of "s5" fit exactly into 10.
  EXPECT_NE(db->Enqueue({{"ann", "s5", true}}, limits).at(0).id, 0);
}

TEST_P(ServerStorage, OneStrangerHoldsOnlyAFewOfTheStrangersShare) {
  add("ann");
  QueueLimits limits;
  // Four strangers' frames in all and two from any one sender. The other limits keep their
  // defaults.
  limits.maxStrangerFrames = 4;
  limits.maxFramesPerStranger = 2;
  struct Case {
    std::string frame, sender;
    bool stored;
  };
  // Eve is refused at her third frame while the share holds only 2 of 4. Mal's two then fill it,
  // so ivy is refused without having a single frame queued.
  std::vector<Case> cases = {
      {"eve 1", "eve", true},  {"eve 2", "eve", true},
      {"eve 3", "eve", false},  // eve's part is full; the share is not
      {"mal 1", "mal", true},  {"mal 2", "mal", true},
      {"ivy 1", "ivy", false},  // now the share is
  };
  for (const auto& c : cases) {
    auto r = db->Enqueue({{"ann", c.frame, true, c.sender}}, limits);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id != 0, c.stored) << c.frame;
  }
  // A friend's envelope names no stranger and counts for none.
  EXPECT_NE(db->Enqueue({{"ann", "friend", false}}, limits).at(0).id, 0);
  // Handed over, one of eve's makes room for another of hers.
  db->DeleteQueued(db->QueuedFor("ann", 0, 1).at(0).id);
  // The deleted entry was "eve 1", which leaves eve with one frame and the share with three. "eve
  // 4" brings them back to two and four, so "eve 5" finds no room.
  EXPECT_NE(db->Enqueue({{"ann", "eve 4", true, "eve"}}, limits).at(0).id, 0);
  EXPECT_EQ(db->Enqueue({{"ann", "eve 5", true, "eve"}}, limits).at(0).id, 0);
}

TEST_P(ServerStorage, OneEnqueueStoresEveryRecipientsEntry) {
  add("ann");
  add("bob");
  // The results stand in the order of the entries, one for each. The unknown "ghost" gets id 0 in
  // its own place and does not keep the entries before and after it from being stored.
  auto r = db->Enqueue({{"ann", "to ann"}, {"ghost", "lost"}, {"bob", "to bob"}}, {});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].id, 0);
  EXPECT_EQ(r[1].id, 0);
  EXPECT_NE(r[2].id, 0);
  EXPECT_EQ(db->QueuedFor("bob", 0, 10).at(0).frame, "to bob");
  EXPECT_EQ(db->QueuedFor("ann", 0, 10).at(0).frame, "to ann");
}

TEST_P(ServerStorage, SearchFindsPrefixesFirstThenInnerMatches) {
  // Added in neither name order nor result order, so the order found below has to come from the
  // search.
  for (const char* n : {"Bobby", "annabel", "rob", "xbobx", "bob", "carl"}) add(n);
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  std::vector<Case> cases = {
      {"bob", {"bob", "Bobby", "xbobx"}},  // prefix matches in key order, then the rest
      {"BO", {"bob", "Bobby"}},            // under three characters: prefixes only
      {"nab", {"annabel"}},
      {"zzz", {}},
  };
  // Carl does the asking, so he would be missing from his own results; none of these texts matches
  // him anyway.
  for (const auto& c : cases) EXPECT_EQ(db->SearchUsers(c.text, "carl", 50), c.found) << c.text;
  // The asker is left out whatever the case of the name given: "BOB" removes "bob" and keeps
  // "Bobby".
  EXPECT_EQ(db->SearchUsers("bob", "BOB", 50), (std::vector<std::string>{"Bobby", "xbobx"}));
  // Both "bob" and "Bobby" start with "b"; the limit of 1 keeps the first in order.
  EXPECT_EQ(db->SearchUsers("b", "", 1), std::vector<std::string>{"bob"});
}

TEST_P(ServerStorage, SearchIndexFollowsNewAndDeletedAccounts) {
  add("alpha");
  open();  // the index is there for rows that existed before it, and for new ones after
  add("xalphax");
  // "lph" stands inside both names, so a prefix match cannot find them. One account was added
  // before the reopening and one after it.
  EXPECT_EQ(db->SearchUsers("lph", "", 50), (std::vector<std::string>{"alpha", "xalphax"}));
  // A deleted account has to leave the index too, or the search would go on returning its name.
  ASSERT_TRUE(db->DeleteAccount("alpha"));
  EXPECT_EQ(db->SearchUsers("lph", "", 50), std::vector<std::string>{"xalphax"});
}

TEST_P(ServerStorage, GroupCountsPerUser) {
  add("ann");
  add("bob");
  EXPECT_EQ(db->CountGroupsOf("ann"), 0u);
  ASSERT_TRUE(db->CreateGroup({"convo_1_ann", "G"}, "ann", {"bob"}));
  // No members are named, yet the group counts for ann: whoever creates a group belongs to it.
  ASSERT_TRUE(db->CreateGroup({"convo_2_ann", "H"}, "ann", {}));
  EXPECT_EQ(db->CountGroupsOf("ANN"), 2u);
  EXPECT_EQ(db->CountGroupsOf("bob"), 1u);
}

TEST_P(ServerStorage, FriendshipReplacesRequestsBothWays) {
  add("ann");
  add("bob");
  EXPECT_TRUE(db->AddFriendRequest("ann", "bob"));
  EXPECT_FALSE(db->AddFriendRequest("ANN", "bob")) << "stored once";
  EXPECT_TRUE(db->AddFriendRequest("bob", "ann"));
  EXPECT_EQ(db->PendingRequestsTo("bob"), std::vector<std::string>{"ann"});
  // Ann and bob have each asked the other by now; one friendship must clear both requests.
  ASSERT_TRUE(db->AddFriendship("ann", "bob"));
  EXPECT_TRUE(db->AreFriends("bob", "ann"));
  EXPECT_TRUE(db->PendingRequestsTo("bob").empty());
  EXPECT_TRUE(db->PendingRequestsTo("ann").empty());
  EXPECT_EQ(db->FriendsOf("ann"), std::vector<std::string>{"bob"});
}

TEST_P(ServerStorage, GroupsKeepMembersAndRefuseATakenId) {
  add("ann");
  add("bob");
  // "ghost" has no account and is dropped from the members without failing the call. The refused
  // second group must leave the name "G" in place.
  ASSERT_TRUE(db->CreateGroup({"convo_1_ann", "G"}, "ann", {"bob", "ghost"}));
  EXPECT_FALSE(db->CreateGroup({"convo_1_ann", "H"}, "ann", {"bob"}));
  EXPECT_EQ(db->GroupMembers("convo_1_ann"), (std::vector<std::string>{"ann", "bob"}));
  auto groups = db->GroupsOf("bob");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "G");
}

TEST_P(ServerStorage, OutsideTextIsOnlyEverData) {
  add("ann");
  add("bob");
  // Quotes and wildcards stay literal.
  EXPECT_TRUE(db->SearchUsers("%", "", 50).empty());
  EXPECT_TRUE(db->SearchUsers("' OR 1=1 --", "", 50).empty());
  EXPECT_FALSE(db->FindAccount("ann' --"));
  EXPECT_TRUE(db->SetMood("ann", "'); DROP TABLE users; --"));
  EXPECT_EQ(db->FindAccount("ann")->mood, "'); DROP TABLE users; --");
  // Still answers after the mood text above, so the users table is there. Empty text matches
  // everyone but the asker.
  EXPECT_EQ(db->SearchUsers("", "ann", 50), std::vector<std::string>{"bob"});
}

TEST_P(ServerStorage, KeysAndOrderRoundTrip) {
  add("Zed");
  add("amy");
  add("bea");
  std::vector<std::uint8_t> key(32);
  // The values run from 0 to 31 * 7 = 217 and so fit a byte. From i = 19 (133) on they lie above
  // ASCII, which a store that treats the key as text could damage.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  key[3] = 0;  // bytes, not text: a zero byte stays
  ASSERT_TRUE(db->SetPublicKey("amy", key, "00112233aabbccdd"));
  auto amy = db->FindAccount("AMY");
  ASSERT_TRUE(amy);
  EXPECT_EQ(amy->publicKey, key);
  EXPECT_EQ(amy->keyFingerprint, "00112233aabbccdd");
  EXPECT_TRUE(db->FindAccount("bea")->publicKey.empty());
  // Requests in the order they came, friends in name order.
  add("ann");
  // This order differs from the name order, so it shows that requests keep the order of arrival.
  for (const char* from : {"Zed", "bea", "amy"}) ASSERT_TRUE(db->AddFriendRequest(from, "ann"));
  EXPECT_EQ(db->PendingRequestsTo("ann"), (std::vector<std::string>{"Zed", "bea", "amy"}));
  for (const char* f : {"Zed", "bea", "amy"}) ASSERT_TRUE(db->AddFriendship("ann", f));
  // Added as Zed, bea, amy, but listed by name without regard to case; a plain byte order would
  // put the capital "Zed" first.
  EXPECT_EQ(db->FriendsOf("ann"), (std::vector<std::string>{"amy", "bea", "Zed"}));
  // A request to a name without an account is not stored.
  EXPECT_FALSE(db->AddFriendRequest("ann", "nobody"));
}

// The value is also the suffix of the test's name, so it must hold only characters that GoogleTest
// allows there. "postgresql" has to match the text SetUp() and open() compare with; any other
// value would run on SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, ServerStorage, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velto::server
