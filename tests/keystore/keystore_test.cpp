// Against the real Secret Service of the test desktop (scripts/desktop-env.sh).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "crypto/keystore/key_pair_loader.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "crypto/keystore/secret_service.hpp"
#include "keystore_fixture.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velto::keystore {
namespace {

// Given only to the child process, so the test process itself keeps its connection to the real
// service.
constexpr char kDeadBus[] = "unix:path=/nonexistent/velto-no-bus";

// The two words that keystore_probe prints. Both stay empty if the probe cannot be started or
// exits with an error, since it writes its errors to stderr, so a comparison with an expected
// outcome then fails.
struct ProbeResult {
  std::string outcome;
  std::string fingerprint;
};

// Runs keystore_probe as another process; deadBus cuts it off from the Secret Service.
ProbeResult runProbe(const std::string& db, const std::string& user,
                     const std::filesystem::path& keyFile, bool deadBus) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // rfind with position 0 is a prefix test. The inherited entry has to go, because with two
    // entries of the same name it is not defined which one the child would see.
    if (deadBus && std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
    env.emplace_back(*e);
  }
  if (deadBus) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kDeadBus);
  // The pointers refer into the strings of env, so env must be complete first: adding another
  // string could move the ones already there.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers, hence the local copies. Their order must match the probe's
  // usage: database, user, key file.
  std::string probe = VELTO_KEYSTORE_PROBE, keyPath = keyFile.string();
  std::string dbArg = db, userArg = user;
  char* argv[] = {probe.data(), dbArg.data(), userArg.data(), keyPath.data(), nullptr};

  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops the read
  // end, which it has no use for.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own write end before reading. While that stayed open, read() would
  // never report end of file and the loop below would hang.
  close(out[1]);
  std::string output;
  char buf[256];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe
  // while the parent waits for it to exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  ProbeResult result;
  std::istringstream(output) >> result.outcome >> result.fingerprint;
  return result;
}

// Passwords go into the desktop's own Secret Service, which outlives the test's temporary
// directory. The process id and a random number keep parallel or repeated runs from meeting each
// other's entries.
std::string uniqueUser() {
  std::random_device rd;
  return "velto-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

class KeystoreSecretServiceTest : public KeystoreFixture {
 protected:
  // Only kUnreachable stops a test here; finding no such entry is a good answer. With
  // VELTO_ENV_DIR set a missing service is a failure, since the test desktop should provide one,
  // and elsewhere the test is skipped. Either way the test body does not run.
  void SetUp() override {
    KeystoreFixture::SetUp();
    SecretServiceClient probe("org.velto.Probe", {"probe"}, std::chrono::milliseconds(5000));
    auto found = probe.Lookup({{"probe", "reachable?"}});
    if (found.status == SecretStatus::kUnreachable) {
      if (std::getenv("VELTO_ENV_DIR") != nullptr) {
        FAIL() << "the test desktop has no usable Secret Service: " << found.error;
      }
      GTEST_SKIP() << "no Secret Service (run inside scripts/desktop-env.sh): " << found.error;
    }
  }
};

TEST_F(KeystoreSecretServiceTest, ProtectRoundTripUsesTheSecretServiceKey) {
  store::Bytes plain(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no value wraps or repeats and swapped or
  // shifted bytes would be noticed.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
  PrivateKeyProtector protector(options());
  auto sealed = protector.Protect(plain);
  ASSERT_EQ(sealed.error, "");
  // 74 bytes: 2 for version and key source, 24 for the nonce, and 16 more than the 32 bytes of
  // plaintext.
  ASSERT_EQ(sealed.blob.size(), 2u + 24 + 16 + 32);
  EXPECT_EQ(sealed.blob[0], kBlobVersion);
  EXPECT_EQ(sealed.blob[1], static_cast<std::uint8_t>(KeySource::kSecretService));
  EXPECT_EQ(std::search(sealed.blob.begin(), sealed.blob.end(), plain.begin(), plain.end()),
            sealed.blob.end());
  EXPECT_FALSE(std::filesystem::exists(keyFile())) << "no key file while the service works";

  auto opened = protector.Unprotect(sealed.blob);
  ASSERT_EQ(opened.status, UnprotectStatus::kOk) << opened.error;
  EXPECT_EQ(opened.plain, plain);
  // Another run of the client, with nothing cached.
  auto reopened = freshProtector()->Unprotect(sealed.blob);
  ASSERT_EQ(reopened.status, UnprotectStatus::kOk) << reopened.error;
  EXPECT_EQ(reopened.plain, plain);
}

TEST_F(KeystoreSecretServiceTest, DamagedBlobsCountAsNoStoredKey) {
  PrivateKeyProtector protector(options());
  auto sealed = protector.Protect(store::Bytes(32, 0x5a));
  ASSERT_EQ(sealed.error, "");
  struct Case {
    const char* what;
    std::function<void(store::Bytes&)> damage;
  };
  // Every case damages a copy of the same valid blob. Cutting to 41 bytes leaves one less than the
  // 2 + 24 + 16 = 42 that surround the plaintext. The last case fails because the service supplied
  // the key, so no key file was ever written.
  const Case cases[] = {
      {"ciphertext byte flipped", [](store::Bytes& b) { b.back() ^= 1; }},
      {"nonce byte flipped", [](store::Bytes& b) { b[5] ^= 0x80; }},
      {"cut short", [](store::Bytes& b) { b.resize(41); }},
      {"empty", [](store::Bytes& b) { b.clear(); }},
      {"a clear 32-byte key", [](store::Bytes& b) { b.assign(32, 7); }},
      {"unknown version", [](store::Bytes& b) { b[0] = 2; }},
      {"unknown key source", [](store::Bytes& b) { b[1] = 9; }},
      {"claims the key file, which does not exist", [](store::Bytes& b) { b[1] = 2; }},
  };
  for (const auto& c : cases) {
    store::Bytes blob = sealed.blob;
    c.damage(blob);
    auto opened = freshProtector()->Unprotect(blob);
    EXPECT_EQ(opened.status, UnprotectStatus::kInvalid) << c.what;
    // A failed Unprotect must not hand out partly decrypted bytes.
    EXPECT_TRUE(opened.plain.empty()) << c.what;
  }
}

TEST_F(KeystoreSecretServiceTest, SecondSignInLoadsTheSamePair) {
  auto first = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(first.outcome, KeyPairOutcome::kCreated) << first.error;
  auto stored = store::QueryKeyPair(*db_, "alice");
  ASSERT_TRUE(stored.found);
  EXPECT_EQ(stored.publicKey, store::Bytes(first.pair.Public.begin(), first.pair.Public.end()));
  // The private_key column holds the sealed blob, whereas the public key is stored as it is.
  EXPECT_NE(stored.privateKey, store::Bytes(first.pair.Private.begin(), first.pair.Private.end()));

  auto second = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(second.outcome, KeyPairOutcome::kLoaded) << second.error;
  EXPECT_EQ(second.pair.Public, first.pair.Public);
  EXPECT_EQ(second.pair.Private, first.pair.Private);

  // And from another process.
  auto other = runProbe(dbPath(), "alice", keyFile(), false);
  EXPECT_EQ(other.outcome, "loaded");
  // The probe prints no key, only the fingerprint of the public one, so that is what can be
  // compared across processes.
  EXPECT_EQ(other.fingerprint, e2ee::Fingerprint(first.pair.Public));
}

TEST_F(KeystoreSecretServiceTest, StoredPairSurvivesASignInWithoutTheSecretService) {
  auto first = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(first.outcome, KeyPairOutcome::kCreated) << first.error;
  const auto before = store::QueryKeyPair(*db_, "alice");

  // The child opens the same main.db but cannot reach the service, so it has to work with a pair
  // of its own and leave the row alone.
  auto offline = runProbe(dbPath(), "alice", keyFile(), true);
  EXPECT_EQ(offline.outcome, "this-run-only");
  EXPECT_NE(offline.fingerprint, e2ee::Fingerprint(first.pair.Public));
  const auto after = store::QueryKeyPair(*db_, "alice");
  EXPECT_EQ(after.publicKey, before.publicKey);
  EXPECT_EQ(after.privateKey, before.privateKey);

  // The service was out of reach only for the child, so this sign-in must get the original private
  // key back.
  auto back = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(back.outcome, KeyPairOutcome::kLoaded) << back.error;
  EXPECT_EQ(back.pair.Private, first.pair.Private);
}

TEST_F(KeystoreSecretServiceTest, UnreadableStoredKeyIsReplacedAndTheReplacementLoads) {
  auto first = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(first.outcome, KeyPairOutcome::kCreated);
  store::Bytes damaged = storedPrivateKey("alice");
  // Index 30 lies beyond the 2 header bytes and the 24 nonce bytes, which end at index 25. The
  // version and source stay valid, so the damage shows only when the blob is opened.
  damaged[30] ^= 0xff;
  // Writes past the loader, straight into the row, and leaves the old public key beside the
  // damaged private one.
  db_->Run("UPDATE Accounts SET private_key = ? WHERE vimboname = 'alice'", {damaged});

  auto second = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(second.outcome, KeyPairOutcome::kRecreated);
  EXPECT_NE(second.pair.Public, first.pair.Public);
  auto third = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(third.outcome, KeyPairOutcome::kLoaded) << third.error;
  EXPECT_EQ(third.pair.Public, second.pair.Public);
}

TEST_F(KeystoreSecretServiceTest, CredentialStoreRoundTrip) {
  CredentialStore store;
  const std::string user = uniqueUser(), other = uniqueUser();
  EXPECT_EQ(store.ReadPassword(user), "");
  ASSERT_EQ(store.SavePassword(user, "first secret"), "");
  EXPECT_EQ(store.ReadPassword(user), "first secret");
  // A two-byte UTF-8 letter, both kinds of quotes and a semicolon must come back byte for byte.
  const std::string awkward = "p\xc3\xa4ss 'quoted' \"too\"; DROP";
  ASSERT_EQ(store.SavePassword(user, awkward), "");
  EXPECT_EQ(store.ReadPassword(user), awkward) << "a second save replaces the first";
  EXPECT_EQ(store.ReadPassword(other), "") << "entries are per account";
  ASSERT_EQ(store.SavePassword(other, "theirs"), "");
  EXPECT_EQ(store.ReadPassword(user), awkward);

  EXPECT_EQ(store.DeletePassword(user), "");
  EXPECT_EQ(store.ReadPassword(user), "");
  EXPECT_EQ(store.DeletePassword(user), "") << "deleting nothing is fine";
  EXPECT_EQ(store.ReadPassword(other), "theirs");
  // Removing the temporary directory does not touch the Secret Service, so the test has to delete
  // its second entry itself.
  EXPECT_EQ(store.DeletePassword(other), "");
}

TEST_F(KeystoreSecretServiceTest, CredentialStoreRefusesNamesThatAreNotText) {
  CredentialStore store;
  // The byte 0xff never occurs in valid UTF-8, which D-Bus requires of its strings. Saving must
  // report an error, while reading just gives an empty password.
  EXPECT_NE(store.SavePassword("bad\xff", "x"), "");
  EXPECT_EQ(store.ReadPassword("bad\xff"), "");
  EXPECT_EQ(store.ReadPassword(""), "");
}

}  // namespace
}  // namespace velto::keystore
