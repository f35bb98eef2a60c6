// The SQLite store on a real file.
#include "server/sqlite_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velto::server {
namespace {

// Each test works on its own temporary directory holding one database file. open() may be called
// again in the middle of a test: it closes the store and opens the same file, so what is read
// afterwards came from disk and not from memory.
class ServerSqliteStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuruz-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    open();
  }
  void TearDown() override {
    // The store closes its file before the directory under it is removed.
    db.reset();
    std::filesystem::remove_all(dir_);
  }
  void open() {
    // Released first, because plain assignment would open the new store while the old one still
    // had the file open.
    db.reset();
    std::string error;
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
  std::unique_ptr<SqliteStorage> db;
};

TEST_F(ServerSqliteStorage, NamesAreUniqueIgnoringCaseAndKeepTheirSpelling) {
  add("Ann");
  Account again;
  again.name = "ANN";
  again.passwordHash = "h";
  EXPECT_EQ(db->CreateAccount(again, 100), CreateAccountResult::NameTaken);
  auto a = db->FindAccount("aNN");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Ann");
}

TEST_F(ServerSqliteStorage, UnverifiedNamesComeFreeWhenTheirCodeExpires) {
  add("bob", false);
  ASSERT_TRUE(db->SetVerificationCode("bob", {"c", 200}));
  Account b;
  b.name = "Bob";
  b.passwordHash = "h2";
  // The code lasts until 200. At 150 it still holds the name, even against another spelling; at
  // 201 the new account takes the name over, and the old password hash and code are gone with the
  // old account.
  EXPECT_EQ(db->CreateAccount(b, 150), CreateAccountResult::NameTaken);
  EXPECT_EQ(db->CreateAccount(b, 201), CreateAccountResult::Created);
  EXPECT_EQ(db->FindAccount("bob")->passwordHash, "h2");
  EXPECT_FALSE(db->FindVerificationCode("bob"));
}

TEST_F(ServerSqliteStorage, QueueIsOrderedBoundedAndSurvivesReopening) {
  add("ann");
  std::size_t dropped = 0;
  for (int i = 0; i < 5; ++i) {
    // With a bound of 3, f0 to f2 fit. Queuing f3 drops f0 and f4 drops f1, one each time, which
    // leaves f2 to f4.
    EXPECT_NE(db->Enqueue("ann", "f" + std::to_string(i), 3, dropped), 0);
    EXPECT_EQ(dropped, i >= 3 ? 1u : 0u);
  }
  EXPECT_EQ(db->Enqueue("nobody", "x", 3, dropped), 0) << "no queue for unknown users";
  open();
  auto q = db->QueuedFor("ANN");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].frame, "f2");
  EXPECT_EQ(q[2].frame, "f4");
  db->DeleteQueued(q[0].id);
  EXPECT_EQ(db->QueuedFor("ann").size(), 2u);
}

TEST_F(ServerSqliteStorage, FriendshipReplacesRequestsBothWays) {
  add("ann");
  add("bob");
  EXPECT_TRUE(db->AddFriendRequest("ann", "bob"));
  EXPECT_FALSE(db->AddFriendRequest("ANN", "bob")) << "stored once";
  EXPECT_TRUE(db->AddFriendRequest("bob", "ann"));
  EXPECT_EQ(db->PendingRequestsTo("bob"), std::vector<std::string>{"ann"});
  // Requests are pending in both directions here, so a single call has to clear the two of them.
  ASSERT_TRUE(db->AddFriendship("ann", "bob"));
  EXPECT_TRUE(db->AreFriends("bob", "ann"));
  EXPECT_TRUE(db->PendingRequestsTo("bob").empty());
  EXPECT_TRUE(db->PendingRequestsTo("ann").empty());
  EXPECT_EQ(db->FriendsOf("ann"), std::vector<std::string>{"bob"});
}

TEST_F(ServerSqliteStorage, GroupsKeepMembersAndRefuseATakenId) {
  add("ann");
  add("bob");
  // "ghost" has no account: the group is still made, only without that member.
  ASSERT_TRUE(db->CreateGroup({"convo_1_ann", "G"}, "ann", {"bob", "ghost"}));
  EXPECT_FALSE(db->CreateGroup({"convo_1_ann", "H"}, "ann", {"bob"}));
  EXPECT_EQ(db->GroupMembers("convo_1_ann"), (std::vector<std::string>{"ann", "bob"}));
  auto groups = db->GroupsOf("bob");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "G");
}

TEST_F(ServerSqliteStorage, OutsideTextIsOnlyEverData) {
  add("ann");
  add("bob");
  // Quotes and wildcards stay literal.
  EXPECT_TRUE(db->SearchUsers("%", "", 50).empty());
  EXPECT_TRUE(db->SearchUsers("' OR 1=1 --", "", 50).empty());
  EXPECT_FALSE(db->FindAccount("ann' --"));
  EXPECT_TRUE(db->SetMood("ann", "'); DROP TABLE users; --"));
  EXPECT_EQ(db->FindAccount("ann")->mood, "'); DROP TABLE users; --");
  // Empty text matches every user, and the one who asks is left out, so only bob remains.
  EXPECT_EQ(db->SearchUsers("", "ann", 50), std::vector<std::string>{"bob"});
}

}  // namespace
}  // namespace velto::server
