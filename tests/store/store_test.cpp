/*
 * Runs the store functions against a real SQLite file and checks what they leave in it. The
 * fixture gives each test its own directory, opens main.db there and creates the schema before the
 * test body starts. A test then writes through the store functions and reads back through the
 * matching queries, or through raw SQL where a stored constant or a NULL would not show in their
 * results. Tests about restarts, read-only access and concurrency close the shared handle or open
 * further handles on the same path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/key_pins.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "store/transfers.hpp"

namespace velto::store {
namespace {

// GoogleTest builds a new fixture object for each test, so rows, settings and dropped tables do
// not carry over from one test to the next.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open(); }

  // Checks with EXPECT because ASSERT returns without a value and would not compile here. On
  // failure the caller gets a null pointer and the schema step is skipped, so a test that reopens
  // the file asserts on the pointer before using it.
  std::unique_ptr<Database> open() {
    auto result = Database::Open(dbPath());
    EXPECT_EQ(result.error, "");
    if (result.db) CreateSchema(*result.db);
    // The explicit move is needed: db is a member of the result, not a local variable, and a
    // unique_ptr cannot be copied.
    return std::move(result.db);
  }
  std::string dbPath() const { return (dir_.path() / "main.db").string(); }

  // Returns the first column as an integer, so it also serves to read a single value such as a
  // message type. It starts at -1 so that a query without rows is not mistaken for a count of 0;
  // with several rows the last one wins.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_EQ(db_->Run(sql, {}, [&](const Row& row) { n = row.Int(0); }), "");
    return n;
  }
  // Sorted by name, so two dumps compare equal whenever the same objects exist with the same SQL,
  // whatever order they were created in.
  std::string schemaText(Database& db) {
    std::string text;
    db.Run("SELECT name, sql FROM sqlite_master ORDER BY name", {},
           [&](const Row& row) { text += row.Text(0) + ":" + row.Text(1) + "\n"; });
    return text;
  }

  // Declared before db_ on purpose: members are destroyed in reverse order, so the database handle
  // closes before the directory object goes away.
  test::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(StoreTest, SecondStartKeepsSchemaAndData) {
  const Bytes pub(32, 0x11), priv(74, 0x22);
  StoreKeyPair(*db_, "alice", pub, priv);
  InsertContact(*db_, "bob");
  InsertMessage(*db_, "bob", "bob", "hello", 100);
  UpsertGroup(*db_, "g-1", "Team");
  WriteSetting(*db_, setting::kUsername, "alice");
  ASSERT_EQ(InsertPin(*db_, "bob", "0011223344556677", pub, 5), "");
  const std::string before = schemaText(*db_);
  // Guards the comparison below, which would also hold between two empty dumps.
  EXPECT_NE(before.find("KeyPins"), std::string::npos);

  // Closed before the reopen. A plain assignment would open the second handle while the first was
  // still alive, and this would not be a restart.
  db_.reset();
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(schemaText(*db_), before);
  auto pair = QueryKeyPair(*db_, "alice");
  EXPECT_TRUE(pair.found);
  EXPECT_EQ(pair.publicKey, pub);
  EXPECT_EQ(pair.privateKey, priv);
  ASSERT_EQ(QueryHistory(*db_, "bob").size(), 1u);
  EXPECT_EQ(QueryHistory(*db_, "bob")[0].body, "hello");
  EXPECT_EQ(QueryFriendList(*db_).rows.size(), 1u);
  EXPECT_EQ(QueryGroupName(*db_, "g-1"), "Team");
  EXPECT_EQ(ReadSetting(*db_, setting::kUsername), "alice");
  EXPECT_EQ(QueryPinFingerprint(*db_, "bob"), "0011223344556677");
}

TEST_F(StoreTest, OpeningAFileThatIsNotADatabaseFailsAndLeavesItAlone) {
  // The handle has to be closed before its file is overwritten. The output stream truncates
  // main.db, so the schema from SetUp is gone, and the braces around it flush and close the stream
  // before the open below.
  db_.reset();
  const std::string junk = "this is not an SQLite file, but it is somebody's data\n";
  { std::ofstream(dbPath(), std::ios::binary) << junk; }
  auto result = Database::Open(dbPath());
  EXPECT_FALSE(result.db);
  EXPECT_NE(result.error.find("not a database"), std::string::npos) << result.error;
  std::ifstream in(dbPath(), std::ios::binary);
  // The empty braces are the end-of-stream iterator. The file is read in binary so that the
  // comparison covers its exact bytes.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, junk);
}

// SQLite creates a missing file but not a missing directory, so the open itself has to fail and
// report why.
TEST_F(StoreTest, OpeningInAMissingDirectoryFails) {
  auto result = Database::Open((dir_.path() / "no-such-dir" / "main.db").string());
  EXPECT_FALSE(result.db);
  EXPECT_NE(result.error, "");
}

TEST_F(StoreTest, AReadOnlyConnectionReadsWhatTheWriterCommitsAndWritesNothing) {
  // Opened before the writer adds anything, so each later read shows that commits reach a
  // connection that already exists.
  auto opened = Database::OpenReadOnly(dbPath());
  ASSERT_TRUE(opened.db) << opened.error;
  Database& reader = *opened.db;
  InsertContact(*db_, "bob");
  InsertMessage(*db_, "bob", "bob", "hello", 100);
  // A read while the writer holds a transaction open sees the last commit, and does not wait.
  ASSERT_EQ(db_->Run("BEGIN IMMEDIATE"), "");
  // Goes through the same handle as BEGIN, so it belongs to the open transaction. The reader
  // counts 1 row until COMMIT and 2 after it.
  InsertMessage(*db_, "bob", "bob", "not yet", 101);
  EXPECT_EQ(QueryHistory(reader, "bob").size(), 1u);
  ASSERT_EQ(db_->Run("COMMIT"), "");
  EXPECT_EQ(QueryHistory(reader, "bob").size(), 2u);

  // Every kind of write fails through it, and leaves the file as it was.
  for (const char* sql :
       {"DELETE FROM Contacts", "DELETE FROM Messages", "CREATE TABLE Scratch (x)"}) {
    // Plain Run calls return the error text, and SQLite words this one as an attempt to write a
    // readonly database.
    const std::string error = reader.Run(sql);
    EXPECT_NE(error.find("readonly"), std::string::npos) << sql << ": " << error;
  }
  // The outcome of this call is not looked at here; the counts below, read through the writer,
  // show that no third message arrived.
  InsertMessage(reader, "bob", "bob", "through the reader", 102);
  EXPECT_EQ(QueryHistory(*db_, "bob").size(), 2u);
  EXPECT_EQ(QueryFriendList(*db_).rows.size(), 1u);
}

TEST_F(StoreTest, AReadOnlyConnectionNeedsAnExistingDatabase) {
  // A writable open would create the file, as SetUp relies on; a read-only one has nothing to read
  // and must give no handle.
  EXPECT_FALSE(Database::OpenReadOnly((dir_.path() / "missing.db").string()).db);
  const std::string junk = dir_.path() / "junk.db";
  { std::ofstream(junk, std::ios::binary) << "not a database, somebody's notes\n"; }
  auto result = Database::OpenReadOnly(junk);
  EXPECT_FALSE(result.db);
  EXPECT_NE(result.error.find("not a database"), std::string::npos) << result.error;
}

// Checks both sides: the columns hold NULL in the table, and the friend list turns that into empty
// strings. The availability of 1 comes from the insert, as nothing else sets it.
TEST_F(StoreTest, NewContactIsOnlineWithEmptyDisplayNameAndMood) {
  InsertContact(*db_, "bob");
  EXPECT_EQ(count("SELECT COUNT(*) FROM Contacts WHERE displayname IS NULL AND mood_text IS NULL"),
            1);
  auto list = QueryFriendList(*db_);
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].name, "bob");
  EXPECT_EQ(list.rows[0].displayName, "");
  EXPECT_EQ(list.rows[0].mood, "");
  EXPECT_EQ(list.rows[0].availability, 1);
  EXPECT_TRUE(QueryContactPicture(*db_, "bob").empty());
}

// The second insert must not reset the row to a new contact's values, which would bring
// availability back from 3 to 1 and empty the name and mood.
TEST_F(StoreTest, AcceptingAContactTwiceKeepsOneRowAndItsAvailability) {
  InsertContact(*db_, "bob");
  UpdateAvailability(*db_, "bob", 3);
  UpdateContactProfile(*db_, "bob", "Bob B.", "busy");
  InsertContact(*db_, "bob");
  auto list = QueryFriendList(*db_);
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].availability, 3);
  EXPECT_EQ(list.rows[0].displayName, "Bob B.");
  EXPECT_EQ(list.rows[0].mood, "busy");
}

// The second contact shows that the delete is limited to the given name.
TEST_F(StoreTest, DeletedContactLeavesTheList) {
  InsertContact(*db_, "bob");
  InsertContact(*db_, "carol");
  DeleteContact(*db_, "bob");
  auto list = QueryFriendList(*db_);
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].name, "carol");
}

TEST_F(StoreTest, FriendListOrdersByAvailabilityThenNameBytewise) {
  struct Contact {
    const char* name;
    int availability;
  };
  // Upper case sorts before lower case, and multi-byte UTF-8 after ASCII, in byte order.
  const Contact contacts[] = {{"zed", 1}, {"Zoe", 1},  {"\xc3\xa9mile", 1}, {"adam", 1},
                              {"mia", 2}, {"Liam", 2}, {"dnd", 3},          {"off", 0},
                              {"odd", 7}, {"Adam", 0}};
  for (const auto& c : contacts) {
    InsertContact(*db_, c.name);
    UpdateAvailability(*db_, c.name, c.availability);
  }
  // Inserted directly to leave availability NULL, since InsertContact sets it to 1.
  db_->Run("INSERT INTO Contacts (vimboname) VALUES ('nullavail')");
  std::vector<std::string> names;
  for (const auto& row : QueryFriendList(*db_).rows) names.push_back(row.name);
  // Availability falls as a plain number: 7, 3, 2, 1, 0, then NULL, which SQLite sorts below every
  // number. Within a level bytes decide: for level 1, Z (0x5A), a (0x61), z (0x7A), then 0xC3.
  const std::vector<std::string> expected = {"odd",  "dnd",  "Liam",     "mia",
                                             "Zoe",  "adam", "zed",      "\xc3\xa9mile",
                                             "Adam", "off",  "nullavail"};
  EXPECT_EQ(names, expected);
}

// With the table gone the query cannot run. The error text is what lets a caller tell this from a
// user without contacts, as the rows are empty in both cases.
TEST_F(StoreTest, FriendListReportsAFailingQuery) {
  db_->Exec("DROP TABLE Contacts");
  auto list = QueryFriendList(*db_);
  EXPECT_NE(list.error, "");
  EXPECT_TRUE(list.rows.empty());
}

// The row count stays at 1 after the second store, so the new pair replaces the old one in place
// instead of adding a second account.
TEST_F(StoreTest, FirstKeyPairStoreCreatesTheAccountRowAndLaterStoresUpdateIt) {
  EXPECT_FALSE(QueryKeyPair(*db_, "alice").found);
  const Bytes pub1(32, 1), priv1(74, 2), pub2(32, 3), priv2(74, 4);
  StoreKeyPair(*db_, "alice", pub1, priv1);
  auto first = QueryKeyPair(*db_, "alice");
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.publicKey, pub1);
  StoreKeyPair(*db_, "alice", pub2, priv2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM Accounts"), 1);
  EXPECT_EQ(QueryKeyPair(*db_, "alice").privateKey, priv2);
  EXPECT_FALSE(QueryKeyPair(*db_, "bob").found);
}

// The found flag speaks of the account row, not of its keys. A caller that needs a key pair must
// also check that the bytes are not empty.
TEST_F(StoreTest, AccountRowWithoutKeysReadsAsEmptyBytes) {
  db_->Run("INSERT INTO Accounts (vimboname) VALUES ('alice')");
  auto pair = QueryKeyPair(*db_, "alice");
  EXPECT_TRUE(pair.found);
  EXPECT_TRUE(pair.publicKey.empty());
  EXPECT_TRUE(pair.privateKey.empty());
}

TEST_F(StoreTest, AccountProfileReadsEmptyUntilUpdated) {
  auto none = QueryAccountProfile(*db_, "alice");
  EXPECT_EQ(none.fullName, "");
  EXPECT_EQ(none.mood, "");
  // Creates the account row that the profile update then fills. Neither call takes emails, so that
  // field still reads as empty afterwards.
  StoreKeyPair(*db_, "alice", Bytes(32, 1), Bytes(74, 2));
  UpdateAccountProfile(*db_, "alice", "Alice A.", "coding");
  auto profile = QueryAccountProfile(*db_, "alice");
  EXPECT_EQ(profile.fullName, "Alice A.");
  EXPECT_EQ(profile.emails, "");
  EXPECT_EQ(profile.mood, "coding");
}

// Unlike a key pair, a pin is not replaced: the second insert returns SQLite's UNIQUE constraint
// error and the first fingerprint stays. A user without a pin reads as an empty fingerprint, not
// as an error.
TEST_F(StoreTest, SecondPinInsertForAUserFails) {
  const Bytes key1(32, 1), key2(32, 2);
  EXPECT_EQ(QueryPinFingerprint(*db_, "bob"), "");
  EXPECT_EQ(InsertPin(*db_, "bob", "aaaaaaaaaaaaaaaa", key1), "");
  std::string error = InsertPin(*db_, "bob", "bbbbbbbbbbbbbbbb", key2);
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  EXPECT_EQ(QueryPinFingerprint(*db_, "bob"), "aaaaaaaaaaaaaaaa");
}

// Rows go in out of time order. The two at 200 tie and keep their insertion order, and carol's row
// at 150 would land between 100 and 200 if the chat filter were missing.
TEST_F(StoreTest, HistoryIsOldestFirstWithArrivalOrderWithinASecond) {
  InsertMessage(*db_, "bob", "bob", "third", 300);
  InsertMessage(*db_, "bob", "bob", "first", 100);
  InsertMessage(*db_, "carol", "carol", "other chat", 150);
  InsertMessage(*db_, "bob", "bob", "second-a", 200);
  InsertMessage(*db_, "bob", "bob", "second-b", 200);
  InsertFileNote(*db_, "bob", "cat.png", 400);
  std::vector<std::string> bodies;
  for (const auto& e : QueryHistory(*db_, "bob")) bodies.push_back(e.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second-a", "second-b", "third",
                                              "[File Received: cat.png]"}));
  EXPECT_TRUE(QueryHistory(*db_, "nobody").empty());
  // Here count() reads the type column itself: 61 for a text message, and below 68 for a file
  // note, whose author is the chat partner.
  EXPECT_EQ(count("SELECT type FROM Messages WHERE body_xml = 'first'"), 61);
  EXPECT_EQ(count("SELECT type FROM Messages WHERE author = 'bob' AND chatname = 'bob' AND "
                  "body_xml LIKE '[File%'"),
            68);
}

TEST_F(StoreTest, HistoryPagesWalkBackwardsThroughTheSameOrder) {
  // Out-of-order timestamps and ties, so the paging must follow (timestamp, id) and not id.
  const std::int64_t stamps[] = {50, 10, 10, 30, 20, 20, 20, 40, 60, 10};
  for (int i = 0; i < 10; ++i) {
    InsertMessage(*db_, "bob", "bob", "m" + std::to_string(i), stamps[i]);
    InsertMessage(*db_, "carol", "carol", "noise", stamps[i]);
  }
  // A row without a time comes first in the history; the pages must agree.
  db_->Run(
      "INSERT INTO Messages (chatname, author, body_xml, type) VALUES ('bob', 'bob', "
      "'undated', 61)");
  std::vector<std::string> full;
  for (const auto& e : QueryHistory(*db_, "bob")) full.push_back(e.body);
  ASSERT_EQ(full.size(), 11u);
  EXPECT_EQ(full.front(), "undated");

  // With pages of 3 the walk gives m7 m0 m8, then m5 m6 m3, then m2 m9 m4, then undated m1. The
  // ties at 10 and 20 are both split across pages, so an anchor that compared timestamps alone
  // would skip or repeat rows.
  std::vector<std::string> walked;
  std::int64_t before = 0;
  // Ends at the first empty page, so asking for rows before the undated one, the oldest of the
  // chat, has to return nothing.
  for (;;) {
    auto page = QueryHistoryPage(*db_, "bob", before, 3);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 3u);
    for (size_t i = 1; i < page.size(); ++i) EXPECT_LE(page[i - 1].timestamp, page[i].timestamp);
    std::vector<std::string> bodies;
    for (const auto& m : page) bodies.push_back(m.body);
    // Each page is oldest first but the pages come newest first, so a page goes in front of those
    // already collected.
    walked.insert(walked.begin(), bodies.begin(), bodies.end());
    // The oldest row of this page anchors the next one; the starting value 0 asks for the newest
    // page.
    before = page.front().id;
  }
  EXPECT_EQ(walked, full);
}

TEST_F(StoreTest, HistoryPageEdgeCases) {
  for (int i = 0; i < 5; ++i) InsertMessage(*db_, "bob", "bob", "m" + std::to_string(i), 100 + i);
  // Newer than all of bob's rows. An anchor looked up without regard to its chat would therefore
  // return all five of them below, not an empty page.
  InsertMessage(*db_, "carol", "carol", "c", 1000);
  std::int64_t carolId = 0;
  db_->Run("SELECT id FROM Messages WHERE chatname = 'carol'", {},
           [&](const Row& row) { carolId = row.Int(0); });

  auto newest = QueryHistoryPage(*db_, "bob", 0, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].body, "m3");
  EXPECT_EQ(newest[1].body, "m4");
  EXPECT_EQ(QueryHistoryPage(*db_, "bob", 0, 50).size(), 5u);
  EXPECT_TRUE(QueryHistoryPage(*db_, "bob", 0, 0).empty());
  EXPECT_TRUE(QueryHistoryPage(*db_, "bob", carolId, 10).empty()) << "anchor of another chat";
  EXPECT_TRUE(QueryHistoryPage(*db_, "bob", 999999, 10).empty()) << "unknown anchor";
  EXPECT_TRUE(QueryHistoryPage(*db_, "nobody", 0, 10).empty());
}

TEST_F(StoreTest, RecentChatsAreAtMostTwentyNewestFirst) {
  for (int i = 0; i < 25; ++i) {
    InsertMessage(*db_, "chat" + std::to_string(i), "someone", "hi", 1000 + i);
  }
  // An old chat gets a new row: it moves to the front, whatever its timestamp says.
  InsertMessage(*db_, "chat3", "someone", "again", 5);
  // Chats rank by their newest row's insertion, not its time. After chat3 come chat24 down to
  // chat6 without chat3, which makes 20; chats 0, 1, 2, 4 and 5 fall off.
  auto chats = QueryRecentChats(*db_);
  ASSERT_EQ(chats.size(), 20u);
  EXPECT_EQ(chats[0], "chat3");
  EXPECT_EQ(chats[1], "chat24");
  EXPECT_EQ(chats[19], "chat6");
  EXPECT_EQ(std::count(chats.begin(), chats.end(), "chat3"), 1);
}

TEST_F(StoreTest, OwnMessagesShareTheHistoryAndKeepTheirSendingStatus) {
  InsertMessage(*db_, "bob", "bob", "hi ann", 100);
  const auto first = InsertOwnMessage(*db_, "bob", "ann", "hi bob", SendingStatus::kSent, 101);
  const auto second = InsertOwnMessage(*db_, "bob", "ann", "you there?", SendingStatus::kSent, 102);
  InsertMessage(*db_, "bob", "bob", "yes", 103);
  // Ids start above 0, which leaves 0 free to mean that no message matches.
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  // Same table and columns as received rows: type 61, the user as author.
  EXPECT_EQ(count("SELECT COUNT(*) FROM Messages WHERE author = 'ann' AND type = 61"), 2);

  // Changes the older message only, so the two statuses now lead to different rows.
  SetSendingStatus(*db_, first, SendingStatus::kNotSent);
  struct Case {
    SendingStatus status;
    // The id expected for the status, or 0 when no own message has it.
    std::int64_t newest;
  };
  for (const Case& c : {Case{SendingStatus::kSent, second}, Case{SendingStatus::kNotSent, first},
                        Case{SendingStatus::kQueued, 0}}) {
    EXPECT_EQ(NewestOwnMessageWithStatus(*db_, "bob", "ann", c.status), c.newest);
  }
  EXPECT_EQ(NewestOwnMessageWithStatus(*db_, "carol", "ann", SendingStatus::kSent), 0);

  auto page = QueryHistoryPage(*db_, "bob", 0, 10);
  ASSERT_EQ(page.size(), 4u);
  std::vector<std::string> order;
  for (const auto& m : page) order.push_back(m.author + ":" + m.body);
  EXPECT_EQ(order,
            (std::vector<std::string>{"bob:hi ann", "ann:hi bob", "ann:you there?", "bob:yes"}));
  // Received rows carry kNone, which tells them apart from own messages in the same page.
  EXPECT_EQ(page[0].status, SendingStatus::kNone);
  EXPECT_EQ(page[1].status, SendingStatus::kNotSent);
  EXPECT_EQ(page[2].status, SendingStatus::kSent);
  EXPECT_EQ(page[1].timestamp, 101);
}

// The preview of bob's chat must come from ann's own message, so sent rows count as much as
// received ones, and its author differs from the chat name.
TEST_F(StoreTest, RecentChatPreviewsCarryTheNewestRowOfEachChat) {
  InsertMessage(*db_, "bob", "bob", "old", 100);
  InsertMessage(*db_, "g-1", "carol", "group line", 101);
  InsertOwnMessage(*db_, "bob", "ann", "newest to bob", SendingStatus::kSent, 102);
  auto recent = QueryRecentChatPreviews(*db_);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].chat, "bob");
  EXPECT_EQ(recent[0].author, "ann");
  EXPECT_EQ(recent[0].body, "newest to bob");
  EXPECT_EQ(recent[0].timestamp, 102);
  EXPECT_EQ(recent[1].chat, "g-1");
  EXPECT_EQ(recent[1].body, "group line");
}

TEST_F(StoreTest, TransferInsertStoresTheConstants) {
  InsertTransfer(*db_, {.peer = "bob",
                        .fileName = "cat.png",
                        .filePath = "/home/u/Downloads/cat.png",
                        .fileSize = 1234,
                        .bytesReceived = 1234});
  // Counts the callbacks. The checks inside the lambda would pass unnoticed if the query returned
  // no row.
  int rows = 0;
  db_->Run(
      "SELECT type, partner_handle, partner_dispname, status, filename, filepath, filesize, "
      "bytestransferred FROM Transfers",
      {}, [&](const Row& row) {
        ++rows;
        // The type 2 here and the status 8 below are not among the values passed in; the insert
        // supplies them, and it writes the peer as display name too.
        EXPECT_EQ(row.Int(0), 2);
        EXPECT_EQ(row.Text(1), "bob");
        EXPECT_EQ(row.Text(2), "bob");
        EXPECT_EQ(row.Int(3), 8);
        EXPECT_EQ(row.Text(4), "cat.png");
        EXPECT_EQ(row.Text(5), "/home/u/Downloads/cat.png");
        EXPECT_EQ(row.Int(6), 1234);
        EXPECT_EQ(row.Int(7), 1234);
      });
  EXPECT_EQ(rows, 1);
}

TEST_F(StoreTest, GroupUpsertReplacesTheNameAndOnlyGroupsHaveOne) {
  EXPECT_EQ(QueryGroupName(*db_, "g-1"), "");
  UpsertGroup(*db_, "g-1", "Old name");
  UpsertGroup(*db_, "g-1", "New name");
  EXPECT_EQ(QueryGroupName(*db_, "g-1"), "New name");
  EXPECT_EQ(count("SELECT COUNT(*) FROM Conversations"), 1);
  // This row has a display name but type 1, and the lookup must still return nothing: it goes by
  // the type as well as the identity.
  db_->Run("INSERT INTO Conversations (identity, displayname, type) VALUES ('c-1', 'x', 1)");
  EXPECT_EQ(QueryGroupName(*db_, "c-1"), "");
}

TEST_F(StoreTest, SettingsReadEmptyWhenMissingAndReplaceOnWrite) {
  for (auto key :
       {setting::kUsername, setting::kServer, setting::kAvatar, setting::kNotifySounds,
        setting::kCompactMode, setting::kMood, setting::kServerAddr, setting::kSoundEnabled}) {
    EXPECT_EQ(ReadSetting(*db_, key), "") << key;
    WriteSetting(*db_, key, "first");
    // The value is built from the key, so two settings that shared a row would show up. Two writes
    // for each of 8 keys must leave 8 rows.
    WriteSetting(*db_, key, std::string(key) + "-value");
    EXPECT_EQ(ReadSetting(*db_, key), std::string(key) + "-value");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM Profile"), 8);
}

// In SQL a comparison with NULL is not true, so these counts reach 1 only if the empty string
// itself was stored.
TEST_F(StoreTest, EmptyTextIsStoredAsEmptyNotNull) {
  InsertMessage(*db_, "bob", "bob", "", 1);
  WriteSetting(*db_, setting::kMood, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM Messages WHERE body_xml = ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM Profile WHERE value = ''"), 1);
}

TEST_F(StoreTest, HostileTextIsStoredLiterally) {
  // The text with a NUL is built with its length, 3 + 1 + 6 = 10; without it the string would end
  // at the NUL and the case would test nothing.
  const std::string texts[] = {
      "Robert'); DROP TABLE Messages;--",
      "' OR '1'='1",
      "\"double\" and 'single' quotes",
      "?, ?, ?",
      "%s %d %v",
      std::string("nul\0inside", 10),
      "\xf0\x9f\x98\x80 emoji",
  };
  // Everything is written before anything is read. If a text changed the meaning of a query, the
  // quoted OR for instance, other texts' rows would then show up in its result and break the size
  // check of 1.
  for (const auto& text : texts) {
    InsertMessage(*db_, text, text, text, 1);
    InsertContact(*db_, text);
    WriteSetting(*db_, text, text);
    UpsertGroup(*db_, text, text);
  }
  for (const auto& text : texts) {
    auto history = QueryHistory(*db_, text);
    ASSERT_EQ(history.size(), 1u) << text;
    EXPECT_EQ(history[0].author, text);
    EXPECT_EQ(history[0].body, text);
    EXPECT_EQ(ReadSetting(*db_, text), text);
    EXPECT_EQ(QueryGroupName(*db_, text), text);
  }
  EXPECT_EQ(QueryFriendList(*db_).rows.size(), std::size(texts));
  EXPECT_EQ(count("SELECT COUNT(*) FROM Messages"), static_cast<std::int64_t>(std::size(texts)));
}

TEST_F(StoreTest, ConcurrentWritersWaitInsteadOfFailing) {
  // Threads on the shared handle, and threads on handles of their own to the same file, which
  // is where a busy database shows up.
  constexpr int kThreads = 8;
  constexpr int kRowsEach = 150;
  // Worker threads only count failures here; the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      std::unique_ptr<Database> own;
      Database* db = db_.get();
      // Odd threads open their own handle and even ones share db_, which gives four of each. The
      // local pointer owns the extra handle until the thread's function returns.
      if (t % 2 == 1) {
        auto opened = Database::Open(dbPath());
        if (!opened.db) {
          ++failures;
          return;
        }
        own = std::move(opened.db);
        db = own.get();
      }
      for (int i = 0; i < kRowsEach; ++i) {
        std::string chat = "chat" + std::to_string(t);
        if (!db->Run("INSERT INTO Messages (chatname, author, body_xml, timestamp, type) "
                     "VALUES (?, ?, ?, ?, 61)",
                     {chat, chat, "x", i})
                 .empty()) {
          ++failures;
        }
        WriteSetting(*db, "k" + std::to_string(t), std::to_string(i));
        // Each thread writes to a chat of its own, so right after insert number i it must see
        // exactly i + 1 rows, however the other threads interleave.
        if (QueryHistory(*db, chat).size() != static_cast<size_t>(i + 1)) ++failures;
      }
    });
  }
  // Every thread must be joined before the vector goes out of scope, as destroying a joinable
  // std::thread ends the program. It also makes the final counts cover all writes.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 150 rows each make 1200. Key k3 belongs to a thread with its own handle, so
  // reading 149 through db_ shows that its last write reached the shared file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM Messages"), kThreads * kRowsEach);
  EXPECT_EQ(ReadSetting(*db_, "k3"), std::to_string(kRowsEach - 1));
}

TEST_F(StoreTest, WrongParameterCountIsAnError) {
  // SQLite itself treats an unbound parameter as NULL, and this query would simply find no row.
  // Run has to report too few values as an error, just like too many.
  EXPECT_NE(db_->Run("SELECT value FROM Profile WHERE key = ?", {}), "");
  EXPECT_NE(db_->Run("SELECT value FROM Profile WHERE key = ?", {"a", "b"}), "");
  EXPECT_NE(db_->Run("SELECT nope FROM Nowhere"), "");
  // The handle stays usable afterwards.
  WriteSetting(*db_, setting::kMood, "ok");
  EXPECT_EQ(ReadSetting(*db_, setting::kMood), "ok");
}

}  // namespace
}  // namespace velto::store
