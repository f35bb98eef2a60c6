// What only the PostgreSQL store has to get right: its schema versions, several nodes writing at
// once, the server going away and coming back, and the copy of a single-node database.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/storage/postgres/migrate_command.hpp"
#include "server/storage/postgres/pg_connection.hpp"
#include "server/storage/postgres/pg_schema.hpp"
#include "server/storage/postgres/pg_storage.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"
#include "service_process.hpp"

namespace velto::server {
namespace {

namespace fs = std::filesystem;

class ServerPgStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new velto::testing::PostgresServer;
    ASSERT_EQ(pg_->Start(), "");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pg_);
    url_ = pg_->CreateDatabase();
    ASSERT_FALSE(url_.empty());
  }
  std::unique_ptr<PgStorage> open(std::size_t connections = 4) {
    std::string error;
    auto s = PgStorage::Open(url_, connections, error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  static Account account(const std::string& name, bool verified = true) {
    Account a;
    a.name = name;
    a.email = name + "@x";
    a.passwordHash = "hash-of-" + name;
    a.verified = verified;
    return a;
  }
  static velto::testing::PostgresServer* pg_;
  std::string url_;
};

velto::testing::PostgresServer* ServerPgStorage::pg_ = nullptr;

TEST_F(ServerPgStorage, SchemaIsVersionedAndANewerOneIsRefused) {
  open();
  open();  // a second start finds the schema in place
  std::string error;
  auto conn = PgConnection::Open(url_, error);
  ASSERT_TRUE(conn) << error;
  auto versions = conn->Exec("SELECT version FROM schema_version ORDER BY version");
  ASSERT_EQ(versions.rows(), PgSchemaVersion()) << "each step recorded once";
  EXPECT_EQ(versions.i64(versions.rows() - 1, 0), PgSchemaVersion());

  conn->Exec("INSERT INTO schema_version (version) VALUES (9999)");
  EXPECT_FALSE(PgStorage::Open(url_, 1, error));
  EXPECT_NE(error.find("newer than this vuruz"), std::string::npos) << error;
}

TEST_F(ServerPgStorage, NodesWritingAtOnceKeepTheQueueBoundAndNamesUnique) {
  auto nodeA = open();
  auto nodeB = open();
  ASSERT_TRUE(nodeA && nodeB);
  ASSERT_EQ(nodeA->CreateAccount(account("ann"), 100), CreateAccountResult::Created);
  ASSERT_EQ(nodeA->CreateAccount(account("bob"), 100), CreateAccountResult::Created);

  constexpr int kPerThread = 40;
  constexpr std::size_t kLimit = 50;
  std::atomic<std::size_t> dropped{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (Storage* node : {static_cast<Storage*>(nodeA.get()), static_cast<Storage*>(nodeB.get())})
    for (int t = 0; t < 2; ++t)
      writers.emplace_back([&, node] {
        for (int i = 0; i < kPerThread; ++i) {
          // Two recipients per batch, in both orders: the nodes lock them without deadlock.
          std::vector<QueueEntry> batch = {{"ann", "frame"}, {"bob", "frame"}};
          if (i % 2) std::swap(batch[0], batch[1]);
          auto r = node->Enqueue(batch, QueueLimits{kLimit, 1 << 20});
          if (r.size() == 2 && r[0].id != 0 && r[1].id != 0) ++stored;
          for (auto& q : r) dropped += q.droppedFrames.size();
        }
      });
  std::atomic<int> created{0};
  for (Storage* node : {static_cast<Storage*>(nodeA.get()), static_cast<Storage*>(nodeB.get())})
    writers.emplace_back([&, node] {
      for (int i = 0; i < 10; ++i)
        if (node->CreateAccount(account("Cy"), 100) == CreateAccountResult::Created) ++created;
    });
  for (auto& w : writers) w.join();

  EXPECT_EQ(stored.load(), 4 * kPerThread);
  EXPECT_EQ(nodeB->QueuedFor("ann", 0, 1000).size(), kLimit);
  EXPECT_EQ(nodeA->QueuedFor("bob", 0, 1000).size(), kLimit);
  EXPECT_EQ(dropped.load(), 2 * (4 * kPerThread - kLimit));
  EXPECT_EQ(created.load(), 1);
}

TEST_F(ServerPgStorage, RequestsFailWhileTheServerIsDownAndWorkWhenItIsBack) {
  auto db = open(2);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->CreateAccount(account("ann"), 100), CreateAccountResult::Created);
  ASSERT_TRUE(db->FindAccount("ann"));

  pg_->Stop();
  EXPECT_FALSE(db->FindAccount("ann"));
  EXPECT_EQ(db->CreateAccount(account("bob"), 100), CreateAccountResult::Failed);
  EXPECT_TRUE(db->Enqueue({{"ann", "x"}}, {}).empty());

  ASSERT_EQ(pg_->Start(), "");
  // Every pooled connection finds its way back, statements prepared anew.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(db->FindAccount("ann")) << i;
    EXPECT_EQ(db->Enqueue({{"ann", "f" + std::to_string(i)}}, {}).size(), 1u);
  }
  EXPECT_EQ(db->CreateAccount(account("bob"), 100), CreateAccountResult::Created);
  EXPECT_EQ(db->QueuedFor("ann", 0, 100).size(), 4u);
}

class ServerMigrate : public ServerPgStorage {
 protected:
  void SetUp() override {
    ServerPgStorage::SetUp();
    char pattern[] = "/tmp/vuruz-migrate-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ServerMigrate, CopiesEverythingAndNewRowsContinueAfterIt) {
  std::string file = (dir_ / "vuruz.db").string();
  std::vector<std::uint8_t> key(32, 0);
  key[31] = 0xff;
  {
    std::string error;
    auto lite = SqliteStorage::Open(file, error);
    ASSERT_TRUE(lite) << error;
    for (const char* n : {"Ann", "bob", "Cy"})
      ASSERT_EQ(lite->CreateAccount(account(n), 100), CreateAccountResult::Created);
    ASSERT_EQ(lite->CreateAccount(account("dee", false), 100), CreateAccountResult::Created);
    ASSERT_TRUE(lite->SetVerificationCode("dee", {"code-hash", 5000}));
    ASSERT_TRUE(lite->SetPublicKey("Ann", key, "fp"));
    ASSERT_TRUE(lite->SetMood("bob", "it's \"quoted\" — ünïcode"));
    ASSERT_TRUE(lite->SetPresence("bob", "Away"));
    ASSERT_TRUE(lite->AddFriendRequest("Cy", "Ann"));
    ASSERT_TRUE(lite->AddFriendRequest("bob", "Ann"));
    ASSERT_TRUE(lite->AddFriendship("Ann", "dee"));
    ASSERT_TRUE(lite->CreateGroup({"convo_2_ann", "Second"}, "Ann", {"bob"}));
    ASSERT_TRUE(lite->CreateGroup({"convo_1_ann", "First"}, "Ann", {"Cy", "bob"}));
    for (int i = 0; i < 3; ++i)
      ASSERT_NE(lite->Enqueue({{"bob", "{\"n\":" + std::to_string(i) + "}"}}, {}).at(0).id, 0);
    ASSERT_NE(lite->Enqueue({{"Cy", "from a stranger", true}}, {}).at(0).id, 0);
  }

  auto report = MigrateSqliteToPostgres(file, url_);
  ASSERT_EQ(report.error, "");
  EXPECT_NE(report.summary.find("users: 4"), std::string::npos) << report.summary;

  auto pg = open();
  ASSERT_TRUE(pg);
  auto ann = pg->FindAccount("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->name, "Ann");
  EXPECT_EQ(ann->passwordHash, "hash-of-Ann");
  EXPECT_EQ(ann->publicKey, key);
  EXPECT_EQ(ann->keyFingerprint, "fp");
  auto bob = pg->FindAccount("bob");
  EXPECT_EQ(bob->mood, "it's \"quoted\" — ünïcode");
  EXPECT_EQ(bob->presence, "Away");
  EXPECT_FALSE(pg->FindAccount("dee")->verified);
  EXPECT_EQ(pg->FindVerificationCode("dee")->hash, "code-hash");
  EXPECT_EQ(pg->PendingRequestsTo("ann"), (std::vector<std::string>{"Cy", "bob"}));
  EXPECT_TRUE(pg->AreFriends("dee", "ann"));
  auto groups = pg->GroupsOf("bob");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Second") << "creation order kept";
  EXPECT_EQ(pg->GroupMembers("convo_1_ann"), (std::vector<std::string>{"Ann", "bob", "Cy"}));
  auto queue = pg->QueuedFor("bob", 0, 100);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].frame, "{\"n\":0}");
  EXPECT_EQ(queue[2].frame, "{\"n\":2}");
  // A stranger's frame stays in the strangers' share: with room for one, the next is refused.
  QueueLimits oneFromStrangers;
  oneFromStrangers.maxStrangerFrames = 1;
  EXPECT_EQ(pg->Enqueue({{"cy", "another stranger", true}}, oneFromStrangers).at(0).id, 0);

  // The serial columns carry on after the copied ids.
  EXPECT_EQ(pg->CreateAccount(account("eve"), 100), CreateAccountResult::Created);
  EXPECT_GT(pg->Enqueue({{"bob", "new"}}, {}).at(0).id, queue[2].id);
  EXPECT_TRUE(pg->AddFriendRequest("eve", "ann"));
  EXPECT_EQ(pg->PendingRequestsTo("ann").back(), "eve");
  ASSERT_TRUE(pg->CreateGroup({"convo_3_eve", "Third"}, "eve", {"bob"}));
  EXPECT_EQ(pg->GroupsOf("bob").back().name, "Third");

  // A second copy into the filled database is refused and changes nothing.
  auto again = MigrateSqliteToPostgres(file, url_);
  EXPECT_NE(again.error.find("already holds data"), std::string::npos) << again.error;
  EXPECT_EQ(pg->QueuedFor("bob", 0, 100).size(), 4u);
  // The byte bound counts the copied rows too.
  auto full = pg->Enqueue({{"bob", "0123456789"}}, QueueLimits{100, 20});
  ASSERT_EQ(full.size(), 1u);
  EXPECT_FALSE(full[0].droppedFrames.empty());
}

TEST_F(ServerMigrate, ClearErrorsForABadSourceOrTarget) {
  EXPECT_NE(MigrateSqliteToPostgres((dir_ / "missing.db").string(), url_).error.find("no database"),
            std::string::npos);
  std::string file = (dir_ / "v.db").string();
  {
    std::string error;
    ASSERT_TRUE(SqliteStorage::Open(file, error));
  }
  auto wrong = MigrateSqliteToPostgres(
      file, "postgresql://vuruz:wrong@127.0.0.1:" + std::to_string(pg_->Port()) + "/postgres");
  EXPECT_NE(wrong.error.find("cannot connect"), std::string::npos) << wrong.error;
  EXPECT_EQ(wrong.error.find(":wrong@"), std::string::npos) << "no password in the message";
}

}  // namespace
}  // namespace velto::server
