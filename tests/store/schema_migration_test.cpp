// Every schema step runs on a file written at the version before it, with data in it, and
// leaves that data readable; failing steps and files from newer builds lose nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../support/temp_dir.hpp"
#include "store/database.hpp"
#include "store/mesh_cards.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"

namespace velto::store {
namespace {

// The tables as every build before schema versions wrote them (version 0).
constexpr const char* kVersion0Tables =
    "CREATE TABLE Accounts (id INTEGER PRIMARY KEY, vimboname TEXT UNIQUE, fullname TEXT, "
    "emails TEXT, mood_text TEXT, avatar_image BLOB, public_key BLOB, private_key BLOB, "
    "last_used_timestamp INTEGER);"
    "CREATE TABLE Contacts (id INTEGER PRIMARY KEY, vimboname TEXT UNIQUE, displayname TEXT, "
    "avatar_image BLOB, mood_text TEXT, availability INTEGER, is_permanent INTEGER DEFAULT 1);"
    "CREATE TABLE Conversations (id INTEGER PRIMARY KEY, identity TEXT UNIQUE, displayname "
    "TEXT, creation_timestamp INTEGER, type INTEGER, last_message_id INTEGER);"
    "CREATE TABLE Messages (id INTEGER PRIMARY KEY AUTOINCREMENT, convo_id INTEGER, chatname "
    "TEXT, author TEXT, from_dispname TEXT, body_xml TEXT, timestamp INTEGER, type INTEGER, "
    "sending_status INTEGER);"
    "CREATE TABLE Transfers (id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER, "
    "partner_handle TEXT, partner_dispname TEXT, status INTEGER, filename TEXT, filepath TEXT, "
    "filesize INTEGER, bytestransferred INTEGER, convo_id INTEGER);"
    "CREATE TABLE Profile (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE KeyPins (vimboname TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, public_key "
    "BLOB NOT NULL, first_seen INTEGER NOT NULL);";

std::string queryPlan(Database& db, const std::string& sql) {
  std::string plan;
  db.Run("EXPLAIN QUERY PLAN " + sql, {}, [&](const Row& row) { plan += row.Text(3) + "\n"; });
  return plan;
}

bool hasIndex(Database& db, const std::string& name) {
  bool found = false;
  db.Run("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name},
         [&](const Row&) { found = true; });
  return found;
}

// What each step must have done, by the version it brings the file to.
struct StepCheck {
  int version;
  std::function<void(Database&)> check;
};

const StepCheck kStepChecks[] = {
    {1,
     [](Database& db) {
       EXPECT_TRUE(hasIndex(db, "Messages_by_chat_time"));
       // The history queries read the index instead of scanning and sorting the table.
       for (const char* sql :
            {"SELECT id, author, body_xml, timestamp FROM Messages WHERE chatname = 'bob' "
             "ORDER BY timestamp DESC, id DESC LIMIT 50",
             "SELECT id FROM Messages WHERE chatname = 'bob' AND (timestamp, id) < (1005, 12) "
             "AND timestamp IS NOT NULL ORDER BY timestamp DESC, id DESC LIMIT 50",
             "SELECT author, body_xml FROM Messages WHERE chatname = 'bob' "
             "ORDER BY timestamp ASC, id ASC"}) {
         std::string plan = queryPlan(db, sql);
         EXPECT_NE(plan.find("Messages_by_chat_time"), std::string::npos) << sql << "\n" << plan;
         EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
       }
     }},
    {2,
     [](Database& db) {
       EXPECT_TRUE(hasIndex(db, "Messages_by_chat"));
       // A chat's newest id and the next chat name are single seeks, not scans.
       for (const char* sql : {"SELECT MAX(id) FROM Messages WHERE chatname = 'bob'",
                               "SELECT MIN(chatname) FROM Messages WHERE chatname > 'bob'"}) {
         std::string plan = queryPlan(db, sql);
         EXPECT_NE(plan.find("COVERING INDEX Messages_by_chat "), std::string::npos) << sql << "\n"
                                                                                     << plan;
       }
     }},
    {3,
     [](Database& db) {
       // Cards are found by the contact's name in any letter case, and a newer one replaces.
       const std::uint8_t sealed[] = {1, 2, 3};
       EXPECT_EQ(UpsertMeshCard(db, "Bob", "12D3KooWold", sealed, 10), "");
       EXPECT_EQ(UpsertMeshCard(db, "bob", "12D3KooWnew", sealed, 20), "");
       auto card = QueryMeshCard(db, "BOB");
       ASSERT_TRUE(card.has_value());
       EXPECT_EQ(card->peerId, "12D3KooWnew");
       EXPECT_EQ(card->issuedMs, 20);
     }},
    {4,
     [](Database& db) {
       const std::string id(32, 'a');
       auto rowsOf = [&](const char* chat) {
         std::int64_t n = 0;
         db.Run("SELECT COUNT(*) FROM Messages WHERE chatname = ?", {chat},
                [&](const Row& row) { n = row.Int(0); });
         return n;
       };
       // The same message twice is one row; the row it was is found by its id.
       const std::int64_t first = InsertReceivedMessage(db, "dora", "dora", "hi", id, 10);
       EXPECT_NE(first, 0);
       EXPECT_EQ(InsertReceivedMessage(db, "dora", "dora", "hi", id, 11), 0);
       EXPECT_EQ(MessageWithId(db, "dora", "dora", id), first);
       // Another author's id, or no id at all, never collides.
       EXPECT_NE(InsertReceivedMessage(db, "dora", "eve", "hi", id, 12), 0);
       EXPECT_NE(InsertOwnMessage(db, "dora", "me", "hi", SendingStatus::kSent, 13, id), 0);
       EXPECT_NE(InsertReceivedMessage(db, "dora", "dora", "again", "", 14), 0);
       EXPECT_NE(InsertReceivedMessage(db, "dora", "dora", "again", "", 15), 0);
       EXPECT_EQ(rowsOf("dora"), 5);
     }},
};

class SchemaMigrationTest : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open() {
    auto opened = Database::Open((dir_.path() / "main.db").string());
    EXPECT_EQ(opened.error, "");
    return std::move(opened.db);
  }

  // A file as the build of the given version left it, with a conversation in it.
  std::unique_ptr<Database> fileAtVersion(int version) {
    auto db = open();
    EXPECT_EQ(db->Exec(kVersion0Tables), "");
    for (const Migration& step : Migrations()) {
      if (step.version > version) break;
      EXPECT_EQ(db->Exec(step.sql), "") << step.what;
    }
    EXPECT_EQ(db->Exec(("PRAGMA user_version = " + std::to_string(version)).c_str()), "");
    for (int i = 0; i < 30; ++i) {
      InsertMessage(*db, "bob", i % 2 ? "ann" : "bob", "line " + std::to_string(i), 1000 + i / 3);
    }
    db->Run("INSERT INTO Profile (key, value) VALUES ('username', 'ann')");
    return db;
  }

  static void expectDataIntact(Database& db) {
    auto history = QueryHistory(db, "bob");
    ASSERT_EQ(history.size(), 30u);
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(history[i].body, "line " + std::to_string(i));
      EXPECT_EQ(history[i].author, i % 2 ? "ann" : "bob");
    }
    std::string user;
    db.Run("SELECT value FROM Profile WHERE key = 'username'", {},
           [&](const Row& row) { user = row.Text(0); });
    EXPECT_EQ(user, "ann");
  }

  test::TempDir dir_;
};

TEST_F(SchemaMigrationTest, EachStepRunsFromThePreviousVersionsFile) {
  int expected = 0;
  for (const Migration& step : Migrations()) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.version, ++expected) << "steps are numbered one after another";
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    auto db = fileAtVersion(step.version - 1);
    auto status = CreateSchema(*db);
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(status.fromVersion, step.version - 1);
    EXPECT_EQ(status.version, CurrentSchemaVersion());
    EXPECT_EQ(SchemaVersion(*db), CurrentSchemaVersion());
    expectDataIntact(*db);
    const StepCheck* check = nullptr;
    for (const StepCheck& c : kStepChecks)
      if (c.version == step.version) check = &c;
    ASSERT_NE(check, nullptr) << "a step needs a check of what it did";
    check->check(*db);
  }
}

TEST_F(SchemaMigrationTest, ReopeningAMigratedFileRunsNothingAgain) {
  {
    auto db = open();
    EXPECT_EQ(CreateSchema(*db).version, CurrentSchemaVersion());
    InsertMessage(*db, "bob", "bob", "hi", 5);
  }
  auto db = open();
  auto status = CreateSchema(*db);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.fromVersion, CurrentSchemaVersion());
  EXPECT_EQ(status.version, CurrentSchemaVersion());
  ASSERT_EQ(QueryHistory(*db, "bob").size(), 1u);
}

TEST_F(SchemaMigrationTest, AFileFromANewerBuildIsLeftAsItIs) {
  auto db = fileAtVersion(CurrentSchemaVersion());
  const int newer = CurrentSchemaVersion() + 5;
  ASSERT_EQ(db->Exec(("PRAGMA user_version = " + std::to_string(newer)).c_str()), "");
  auto status = CreateSchema(*db);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.version, newer);
  EXPECT_EQ(SchemaVersion(*db), newer);
  expectDataIntact(*db);
}

TEST_F(SchemaMigrationTest, AFailingStepRollsBackAndKeepsTheVersion) {
  auto db = open();
  // Without the table the first step cannot build its index.
  ASSERT_EQ(db->Exec("CREATE TABLE Profile (key TEXT PRIMARY KEY, value TEXT);"
                     "INSERT INTO Profile VALUES ('username', 'ann')"),
            "");
  auto status = MigrateSchema(*db);
  EXPECT_NE(status.error.find("schema step 1"), std::string::npos) << status.error;
  EXPECT_EQ(status.version, 0);
  EXPECT_EQ(SchemaVersion(*db), 0);
  // The handle is not left inside a transaction, and the next start completes the steps.
  EXPECT_EQ(db->Exec("INSERT INTO Profile VALUES ('server', 'ws://x')"), "");
  auto again = CreateSchema(*db);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.version, CurrentSchemaVersion());
}

}  // namespace
}  // namespace velto::store
