// The key service on a real main.db: pinning on first sight, refusals, the own pair, sealing for
// the outbound path and the mesh's sender check. No window, no sound server.
#include "core/key_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "store/database.hpp"
#include "store/key_pins.hpp"
#include "store/schema.hpp"
#include "vuruz_process.hpp"

namespace velto::app {
namespace {

// Reads two hex digits for each byte, first byte first: "ecff..." gives k[0] = 0xec = 236 and k[1]
// = 255. The string must hold two digits for every byte of the key; stoi throws on text that is
// not hex.
e2ee::Key keyFromHex(const std::string& hex) {
  e2ee::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return k;
}

std::vector<std::uint8_t> bytes(const e2ee::Key& k) {
  return {k.begin(), k.end()};
}

// Gives each test its own directory, database, protector and key service. What the service sends
// or tells the user lands in sent_ and notices_, where the tests count it.
class KeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("velto-keys");
    db_ = store::Database::Open((dir_ / "main.db").string()).db;
    ASSERT_TRUE(db_);
    store::CreateSchema(*db_);
    keystore::ProtectorOptions options;
    // Asked through a virtual method so that a derived fixture can move the key file. This works
    // because SetUp runs after construction, when the override is in place.
    options.keyFile = keyFile();
    options.secretServiceTimeout = std::chrono::milliseconds(200);
    protector_ = std::make_unique<keystore::PrivateKeyProtector>(options);
    KeyService::Links links;
    links.send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    links.username = [] { return std::string("ann"); };
    links.notify = [this](const std::string& title, const std::string& text) {
      notices_.push_back(title + ": " + text);
    };
    keys_ = std::make_unique<KeyService>(*db_, *protector_, links);
  }
  void TearDown() override {
    // The service was built on the database and the protector, so it goes first. The directory is
    // removed last, once the database in it has been released.
    keys_.reset();
    protector_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  virtual std::filesystem::path keyFile() const { return dir_ / "wrapping.key"; }

  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<keystore::PrivateKeyProtector> protector_;
  std::unique_ptr<KeyService> keys_;
  std::vector<protocol::VuruzMessage> sent_;
  std::vector<std::string> notices_;
};

TEST_F(KeyServiceTest, FirstKeyIsPinnedTheSameKeyAgainIsAcceptedAndADifferentOneIsRefused) {
  auto first = e2ee::GenerateKeyPair().pair.Public;
  auto other = e2ee::GenerateKeyPair().pair.Public;
  keys_->acceptPeerKey("bob", bytes(first), e2ee::Fingerprint(first));
  EXPECT_EQ(store::QueryPinFingerprint(*db_, "bob"), e2ee::Fingerprint(first));
  EXPECT_EQ(keys_->peerKey("bob"), first);

  keys_->acceptPeerKey("bob", bytes(first), "");  // an empty claim counts on the key alone
  EXPECT_TRUE(notices_.empty());

  // This key comes with its own correct fingerprint, so the refusal rests on the pin and not on a
  // false claim.
  keys_->acceptPeerKey("bob", bytes(other), e2ee::Fingerprint(other));
  EXPECT_EQ(keys_->peerKey("bob"), first) << "the accepted key stays";
  EXPECT_EQ(store::QueryPinFingerprint(*db_, "bob"), e2ee::Fingerprint(first));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "Identity Mismatch: bob's key changed. Possible MITM. Message rejected.");
}

// A claim that does not fit the key is dropped without a notice, unlike a changed key. An empty
// string from the pin query means that nothing was pinned.
TEST_F(KeyServiceTest, AKeyNotMatchingItsClaimedFingerprintIsDiscardedUnpinned) {
  auto key = e2ee::GenerateKeyPair().pair.Public;
  keys_->acceptPeerKey("bob", bytes(key), "0000000000000000");
  EXPECT_FALSE(keys_->peerKey("bob"));
  EXPECT_EQ(store::QueryPinFingerprint(*db_, "bob"), "");
  EXPECT_TRUE(notices_.empty());
}

// Points of small order: every shared secret with them is zero, so nothing can be sealed.
TEST_F(KeyServiceTest, AKeyNothingCanBeSealedToIsNeverPinned) {
  for (const char* hex : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    SCOPED_TRACE(hex);
    const e2ee::Key bad = keyFromHex(hex);
    EXPECT_FALSE(CanSealTo(bad));
    // Emptied on each pass, since every bad key must raise exactly one notice of its own.
    notices_.clear();
    keys_->acceptPeerKey("mallory", bytes(bad), "");
    EXPECT_FALSE(keys_->peerKey("mallory"));
    EXPECT_EQ(store::QueryPinFingerprint(*db_, "mallory"), "");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0],
              "Identity Mismatch: mallory's key is invalid. Possible MITM. Message rejected.");
  }
  // The counterpart to the loop: an ordinary generated key is accepted, so the check does not
  // simply refuse everything.
  EXPECT_TRUE(CanSealTo(e2ee::GenerateKeyPair().pair.Public));
}

TEST_F(KeyServiceTest, MessagesToAContactWithoutKeyAskForItButMessagesToAGroupDoNot) {
  keys_->loadOwnKeys("ann");
  ASSERT_TRUE(keys_->ownKeys());
  // rfind from position 0 can only match at the start, which makes this a prefix test:
  // "convo_1_ann" is a group, "bob" is not.
  auto isGroup = [](const std::string& name) { return name.rfind("convo_", 0) == 0; };
  // Both the type and the recipient decide: "typing" to bob asks for nothing, and neither does
  // "msg" to a group. The three rows that do ask all name bob, so an earlier request does not hold
  // back a later one.
  struct Case {
    std::string type, recipient;
    bool asks;
  } cases[] = {
      {"msg", "bob", true},     {"call_offer", "bob", true},   {"ice_candidate", "bob", true},
      {"typing", "bob", false}, {"msg", "convo_1_ann", false}, {"call_offer", "convo_1_ann", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " to " + c.recipient);
    sent_.clear();
    protocol::VuruzMessage m;
    m.Type = c.type;
    m.Recipient = c.recipient;
    m.Body = "hello";
    keys_->sealOutgoing(m, isGroup);
    EXPECT_EQ(m.Body, "hello") << "no key: sent as it is";
    ASSERT_EQ(sent_.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(sent_[0].Type, "key_request");
      EXPECT_EQ(sent_[0].Recipient, c.recipient);
      EXPECT_EQ(sent_[0].Sender, "ann");
    }
  }
}

TEST_F(KeyServiceTest, TheMeshPassesOnlyFieldsSealedByAnAcceptedSender) {
  keys_->loadOwnKeys("ann");
  auto own = keys_->ownKeys();
  ASSERT_TRUE(own);
  auto bob = e2ee::GenerateKeyPair().pair;
  // Eve has a working pair, but her key is never passed to acceptPeerKey. Only bob's is.
  auto eve = e2ee::GenerateKeyPair().pair;
  keys_->acceptPeerKey("bob", bytes(bob.Public), "");
  // Sealed to ann's public key with the sender's private key, so the result is bound to both
  // sides. The next one differs only in who sealed it.
  const std::string byBob = e2ee::SealText("hi", own->Public, bob.Private).text;
  const std::string byEve = e2ee::SealText("hi", own->Public, eve.Private).text;
  // One character of the text changed, always to another one (a fixed suffix is sometimes the
  // same as the one it replaces).
  std::string damaged = byBob;
  // A reference into the copy, so byBob stays intact for the rows that must pass. A '0' becomes
  // '1' and any other character becomes '0', so the text always changes.
  char& middle = damaged[damaged.size() / 2];
  middle = middle == '0' ? '1' : '0';
  // One sealed field is enough, body or sdp. Text sealed by eve fails twice for different reasons:
  // under bob's name it does not fit his accepted key, and under her own name there is no accepted
  // key to check against.
  struct Case {
    const char* what;
    std::string sender, body, sdp;
    bool passes;
  } cases[] = {
      {"sealed body from bob", "bob", byBob, "", true},
      {"sealed sdp from bob", "bob", "", byBob, true},
      {"clear body from bob", "bob", "hi", "", false},
      {"no sealed field", "bob", "", "", false},
      {"sealed by someone else in bob's name", "bob", byEve, "", false},
      {"sender without an accepted key", "eve", byEve, "", false},
      {"damaged sealed text", "bob", damaged, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Sender = c.sender;
    m.Body = c.body;
    m.SDP = c.sdp;
    EXPECT_EQ(keys_->sealedBySender(m), c.passes);
  }
}

TEST_F(KeyServiceTest, APairThatCouldNotBeStoredServesTheWholeRun) {
  // The store refuses every new account row; reading still works.
  ASSERT_EQ(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON Accounts BEGIN "
                      "SELECT RAISE(ABORT, 'disk says no'); END"),
            "");
  // The insert fails here, yet a pair must still be available, held in memory for the rest of the
  // run.
  keys_->loadOwnKeys("ann");
  auto first = keys_->ownKeys();
  ASSERT_TRUE(first);
  keys_->loadOwnKeys("ann");  // a reconnection signs in again
  auto second = keys_->ownKeys();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Public, second->Public) << "a new key at every sign-in breaks every pin";
  // Starts at -1 so that a query which never reaches the callback cannot pass for a count of zero.
  int rows = -1;
  db_->Run("SELECT COUNT(*) FROM Accounts", {}, [&](const store::Row& r) { rows = r.Int(0); });
  EXPECT_EQ(rows, 0) << "nothing half stored";
}

// With no Secret Service and no place for a key file, the new private key cannot be protected.
class KeyServiceWithoutProtection : public KeyServiceTest {
 protected:
  // /dev/null is not a directory, so no file can be created beneath it, whatever rights the test
  // runs with.
  std::filesystem::path keyFile() const override { return "/dev/null/wrapping.key"; }
};

TEST_F(KeyServiceWithoutProtection, TheRunOnlyPairIsKeptAcrossSignIns) {
  keys_->loadOwnKeys("ann");
  auto first = keys_->ownKeys();
  ASSERT_TRUE(first);
  keys_->loadOwnKeys("ann");
  keys_->loadOwnKeys("ann");
  EXPECT_EQ(keys_->ownKeys()->Public, first->Public);
  int stored = -1;
  // Counts only rows that carry a public key, so an account row without a pair would not fail the
  // test.
  db_->Run("SELECT COUNT(*) FROM Accounts WHERE public_key IS NOT NULL", {},
           [&](const store::Row& r) { stored = r.Int(0); });
  EXPECT_EQ(stored, 0) << "an unprotected private key is never stored";
}

TEST_F(KeyServiceTest, AStoredPairIsLoadedAgainAtTheNextSignIn) {
  keys_->loadOwnKeys("ann");
  auto first = keys_->ownKeys();
  ASSERT_TRUE(first);
  // A second service on the same database and protector, with no links set. It shares no memory
  // with the first, so an equal public key must have come from the stored row.
  KeyService fresh(*db_, *protector_, {});
  fresh.loadOwnKeys("ann");
  ASSERT_TRUE(fresh.ownKeys());
  EXPECT_EQ(fresh.ownKeys()->Public, first->Public);
}

}  // namespace
}  // namespace velto::app
