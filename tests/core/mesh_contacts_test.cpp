// The rendezvous secrets on a real main.db: names across midnight, renewal, and what the file
// holds of a contact's secret.
#include "core/mesh_contacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "store/database.hpp"
#include "store/mesh_cards.hpp"
#include "store/schema.hpp"
#include "vuruz_process.hpp"

namespace velto::app {
namespace {

// Checks the daily rendezvous names on a database in a temporary directory. The fixture gives the
// book a database and a callback returning ann's key pair; a test then derives names from a secret
// and a day, and compares them with what the book returns for a time in milliseconds. The first
// test moves the clock over midnight, the second replaces the secret, stores a contact's card and
// reads its row back.
constexpr std::int64_t kDayMs = 86'400'000;

class MeshContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velto::testing::MakeTempDir("velto-mesh-contacts");
    db_ = store::Database::Open((dir_ / "main.db").string()).db;
    ASSERT_TRUE(db_);
    store::CreateSchema(*db_);
    ann_ = e2ee::GenerateKeyPair().pair;
    book_ = std::make_unique<MeshContacts>(*db_, [this] { return std::optional(ann_); });
  }
  // Tears down in reverse order of creation: the book was built on the database, so it goes first,
  // and the directory goes once the database is closed.
  void TearDown() override {
    book_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  e2ee::KeyPair ann_;
  std::unique_ptr<MeshContacts> book_;
};

TEST_F(MeshContactsTest, AContactWhoseClockPassedMidnightStillFindsTheNode) {
  // One second before day 20,000 ends, so the loop's second clock, 2,000 ms later, is one second
  // into day 20,001.
  const std::int64_t lateEvening = 20'000 * kDayMs + kDayMs - 1000;
  auto secret = book_->ownSecret();
  ASSERT_TRUE(secret);
  const auto names = book_->ownRendezvous(lateEvening);
  for (std::int64_t contactsClock : {lateEvening, lateEvening + 2000}) {
    const std::string looked = MeshRendezvousName(*secret, MeshDay(contactsClock));
    EXPECT_NE(std::find(names.begin(), names.end(), looked), names.end()) << contactsClock;
  }
  // The next day's names are new: yesterday's tell nobody about today.
  EXPECT_EQ(book_->ownRendezvous(lateEvening + kDayMs)[0], names[1]);
  EXPECT_NE(book_->ownRendezvous(lateEvening + kDayMs)[1], names[0]);
}

TEST_F(MeshContactsTest, RenewalChangesEveryNameAndTheSecretIsKeptOnlySealed) {
  // Both calls ask for time 0, so a changed day cannot explain different names; only rotate() lies
  // between them.
  const auto before = book_->ownRendezvous(0);
  book_->rotate();
  const auto after = book_->ownRendezvous(0);
  for (const std::string& n : after)
    EXPECT_EQ(std::find(before.begin(), before.end(), n), before.end());

  MeshSecret bobs{};
  // A fixed byte pattern gives the search through the stored row something definite to look for.
  bobs.fill(0xab);
  const std::string card =
      MeshCardText(MeshCard{"bob", "ann", 5, bobs, "12D3KooWBobNodeBobNodeBobNode"});
  ASSERT_EQ(book_->acceptCard("bob", "ann", card), MeshContacts::CardOutcome::kStored);
  EXPECT_EQ(book_->rendezvousOf("bob", 0), MeshRendezvousName(bobs, 0));
  auto row = store::QueryMeshCard(*db_, "bob");
  ASSERT_TRUE(row);
  EXPECT_EQ(
      std::search(row->sealedSecret.begin(), row->sealedSecret.end(), bobs.begin(), bobs.end()),
      row->sealedSecret.end())
      << "the secret is in the file in the clear";
  // Under another private key the row opens to nothing.
  const e2ee::KeyPair other = e2ee::GenerateKeyPair().pair;
  // This book reads the same database, where bob's row still exists, so the empty name comes from
  // the key alone.
  MeshContacts stranger(*db_, [other] { return std::optional(other); });
  EXPECT_EQ(stranger.rendezvousOf("bob", 0), "");
}

}  // namespace
}  // namespace velto::app
