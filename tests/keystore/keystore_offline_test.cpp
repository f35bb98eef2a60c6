// With no Secret Service at all: the session bus address points at nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "crypto/keystore/key_pair_loader.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "crypto/keystore/secret_service.hpp"
#include "keystore_fixture.hpp"

namespace velto::keystore {
namespace {

// The directory in this path does not exist, so a connection attempt fails at once instead of
// hanging. CredentialStoreReadsEmptyAndReportsWritesAtOnce depends on that difference.
constexpr char kDeadBus[] = "unix:path=/nonexistent/velto-no-bus";

class KeystoreOfflineTest : public KeystoreFixture {
 protected:
  // Runs once, before the first test, and the last argument overwrites the address of a real
  // desktop session. The variable belongs to the whole process, so a test that changes it must set
  // kDeadBus again before it ends.
  static void SetUpTestSuite() { setenv("DBUS_SESSION_BUS_ADDRESS", kDeadBus, 1); }
};

// A file that cannot be opened gives an empty string, so a comparison with non-empty content fails
// for a missing file too.
std::string fileContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(KeystoreOfflineTest, ProtectFallsBackToAKeyFileOnlyTheUserCanRead) {
  const store::Bytes plain(32, 0x42);
  auto sealed = freshProtector()->Protect(plain);
  ASSERT_EQ(sealed.error, "");
  // Byte 1 of a blob names where its wrapping key lives, and Unprotect has to look there again.
  EXPECT_EQ(sealed.blob[1], static_cast<std::uint8_t>(KeySource::kKeyFile));

  struct stat st {};
  ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600. The directory check below masks with 077 and looks at group and others only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(keyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "a directory made for the key is private too";
  // A temporary file left over from writing the key would show up here as a second entry.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(keyFile().parent_path())) {
    ++entries;
    EXPECT_EQ(e.path(), keyFile()) << "left behind: " << e.path();
  }
  EXPECT_EQ(entries, 1);

  auto opened = freshProtector()->Unprotect(sealed.blob);
  ASSERT_EQ(opened.status, UnprotectStatus::kOk) << opened.error;
  EXPECT_EQ(opened.plain, plain);
}

// Each thread has its own protector, so as between processes the key file is what they have in
// common. If two of them sealed with different keys, the single reader below could not open every
// blob.
TEST_F(KeystoreOfflineTest, ProcessesStartingTogetherAgreeOnOneKeyFile) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. Thread 3 seals 32 bytes of value 3, which ties each blob to its index.
  std::vector<store::Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { blobs[i] = freshProtector()->Protect(store::Bytes(32, i)).blob; });
  }
  for (auto& t : threads) t.join();
  auto reader = freshProtector();
  for (int i = 0; i < kThreads; ++i) {
    auto opened = reader->Unprotect(blobs[i]);
    ASSERT_EQ(opened.status, UnprotectStatus::kOk) << i << ": " << opened.error;
    EXPECT_EQ(opened.plain, store::Bytes(32, i));
  }
}

TEST_F(KeystoreOfflineTest, SignInTwiceLoadsTheSamePairAndNeverStoresItInTheClear) {
  auto first = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(first.outcome, KeyPairOutcome::kCreated) << first.error;
  const store::Bytes clear(first.pair.Private.begin(), first.pair.Private.end());
  const store::Bytes stored = storedPrivateKey("alice");
  // Looks for the whole private key as one unbroken run inside the stored blob; getting end() back
  // means it is not there.
  EXPECT_EQ(std::search(stored.begin(), stored.end(), clear.begin(), clear.end()), stored.end());

  auto second = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(second.outcome, KeyPairOutcome::kLoaded) << second.error;
  EXPECT_EQ(e2ee::Fingerprint(second.pair.Public), e2ee::Fingerprint(first.pair.Public));
  EXPECT_EQ(second.pair.Private, first.pair.Private);
}

TEST_F(KeystoreOfflineTest, KeySealedByTheSecretServiceIsKeptWhileItIsUnreachable) {
  // What a pair stored on a desktop with a keyring looks like; the service is gone now.
  store::Bytes blob(2 + 24 + 16 + 32, 0x33);
  // The version, the source and the full length of 74 bytes are all plausible, so the answer has
  // to come from the unreachable service and not from a malformed blob.
  blob[0] = kBlobVersion;
  blob[1] = static_cast<std::uint8_t>(KeySource::kSecretService);
  const store::Bytes pub(32, 0x44);
  store::StoreKeyPair(*db_, "alice", pub, blob);

  auto opened = freshProtector()->Unprotect(blob);
  // The loader depends on this status being distinct from kInvalid: an invalid key is replaced,
  // while an unavailable one may open again later and must stay stored.
  EXPECT_EQ(opened.status, UnprotectStatus::kUnavailable);

  auto loaded = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(loaded.outcome, KeyPairOutcome::kThisRunOnly);
  EXPECT_NE(loaded.error, "");
  // The pair handed out is a new one, not the stored public key with a private key that does not
  // match it.
  EXPECT_NE(store::Bytes(loaded.pair.Public.begin(), loaded.pair.Public.end()), pub);
  auto after = store::QueryKeyPair(*db_, "alice");
  EXPECT_EQ(after.publicKey, pub);
  EXPECT_EQ(after.privateKey, blob);
}

TEST_F(KeystoreOfflineTest, LostKeyFileMakesItsBlobsInvalidAndTheKeyIsReplaced) {
  auto first = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  ASSERT_EQ(first.outcome, KeyPairOutcome::kCreated);
  // Without this file nothing can open the blob again, so the status is kInvalid and not
  // kUnavailable, and the loader may replace the pair.
  std::filesystem::remove(keyFile());
  EXPECT_EQ(freshProtector()->Unprotect(storedPrivateKey("alice")).status,
            UnprotectStatus::kInvalid);
  auto second = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(second.outcome, KeyPairOutcome::kRecreated);
  // A third sign-in returns the second pair, which shows that the replacement was stored and can
  // be opened, not just handed out once.
  EXPECT_EQ(LoadOrCreateKeyPair(*db_, "alice", *freshProtector()).pair.Public, second.pair.Public);
}

TEST_F(KeystoreOfflineTest, DamagedKeyFileIsNeitherUsedNorReplaced) {
  // Nothing has created the directory yet in this test. The file then gets 5 bytes where a key
  // file has 32.
  std::filesystem::create_directories(keyFile().parent_path());
  { std::ofstream(keyFile(), std::ios::binary) << "short"; }
  auto sealed = freshProtector()->Protect(store::Bytes(32, 1));
  EXPECT_NE(sealed.error, "");
  EXPECT_TRUE(sealed.blob.empty());

  auto loaded = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(loaded.outcome, KeyPairOutcome::kThisRunOnly);
  EXPECT_FALSE(store::QueryKeyPair(*db_, "alice").found) << "nothing stored unprotected";
  // Neither the Protect call nor the sign-in may have written a new key over the damaged file.
  EXPECT_EQ(fileContent(keyFile()), "short");
}

TEST_F(KeystoreOfflineTest, UnreadableStoreReadsGiveAPairForThisRunOnly) {
  store::StoreKeyPair(*db_, "alice", store::Bytes(32, 1), store::Bytes(74, 2));
  // Renaming the table makes the loader's query fail while the row itself survives. A failed read
  // must not pass for an account without a key, or a new pair could overwrite the stored one.
  db_->Exec("ALTER TABLE Accounts RENAME TO AccountsGone");
  auto loaded = LoadOrCreateKeyPair(*db_, "alice", *freshProtector());
  EXPECT_EQ(loaded.outcome, KeyPairOutcome::kThisRunOnly);
  // With the old name back, the row can be read again and must still hold its 74 original bytes.
  db_->Exec("ALTER TABLE AccountsGone RENAME TO Accounts");
  EXPECT_EQ(storedPrivateKey("alice"), store::Bytes(74, 2));
}

TEST_F(KeystoreOfflineTest, CredentialStoreReadsEmptyAndReportsWritesAtOnce) {
  // A long timeout: the answer must come from the failed connection, not from waiting it out.
  CredentialStore store(std::chrono::milliseconds(60000));
  // ReadPassword returns only the password, so a failure looks the same as having none.
  // SavePassword and DeletePassword return an error text, where empty means success.
  EXPECT_EQ(store.ReadPassword("alice"), "");
  std::string saveError = store.SavePassword("alice", "secret");
  EXPECT_NE(saveError, "");
  // These words mark a timeout, as the next test confirms, so their absence shows that the call
  // failed on connecting.
  EXPECT_EQ(saveError.find("did not answer"), std::string::npos) << saveError;
  EXPECT_EQ(saveError.find("secret"), std::string::npos) << "the password is never in errors";
  EXPECT_NE(store.DeletePassword("alice"), "");

  SecretServiceClient client("org.velto.Password", {"service", "account"},
                             std::chrono::milliseconds(60000));
  auto found = client.Lookup({{"service", "velto-sovereign"}, {"account", "alice"}});
  EXPECT_EQ(found.status, SecretStatus::kUnreachable);
  EXPECT_EQ(found.error.find("did not answer"), std::string::npos) << found.error;
}

TEST_F(KeystoreOfflineTest, ABusThatNeverAnswersIsGivenUpOnAfterTheTimeout) {
  // A socket that accepts connections into its backlog and never says a word.
  const std::string path = (dir_.path() / "silent-bus").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, which the zeroed addr already
  // supplies.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept() call, so a client
  // connects, sends its greeting and then waits for a reply that never comes.
  ASSERT_EQ(listen(fd, 16), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  SecretServiceClient client("org.velto.Password", {"service", "account"},
                             std::chrono::milliseconds(300));
  auto found = client.Lookup({{"service", "velto-sovereign"}, {"account", "alice"}});
  EXPECT_EQ(found.status, SecretStatus::kUnreachable);
  EXPECT_NE(found.error.find("did not answer"), std::string::npos) << found.error;
  EXPECT_EQ(CredentialStore(std::chrono::milliseconds(300)).ReadPassword("alice"), "");

  // Later tests in this process expect the dead address, not the path of a socket that is about to
  // close.
  setenv("DBUS_SESSION_BUS_ADDRESS", kDeadBus, 1);
  close(fd);
}

}  // namespace
}  // namespace velto::keystore
