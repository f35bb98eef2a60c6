/*
 * Seals and opens the user's private key with a wrapping key from the Secret Service or a key
 * file. Protect asks secretServiceKey(true) first, turns to fileKey(true) when that fails, and
 * writes the source it used into the blob. Unprotect reads that byte and asks the same source
 * alone, with create false, so it makes no new key. Both fetchers keep a key they obtained in a
 * cache guarded by mu_, which is not held during D-Bus or file work. The way a fetch fails decides
 * whether the caller may replace the stored blob.
 */
#include "crypto/keystore/private_key_protector.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/log.hpp"
#include "crypto/keystore/key_file.hpp"

namespace velto::keystore {

namespace {

// Version byte, source byte and 24-byte nonce make 26. With the 16-byte MAC, a 32-byte private key
// becomes a blob of 74 bytes.
constexpr size_t kHeaderSize = 2 + crypto_secretbox_NONCEBYTES;
// Lookup and store must use the same pair. Changing it would leave existing items unfound, and
// blobs sealed with them would then read as kInvalid.
const Attributes kWrapKeyAttributes = {{"velto-key", "private-key-wrap"}};

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

// The exchange lets one caller per process through, even with several threads; later fallbacks are
// not logged, whatever their reason.
void logFallbackOnce(const std::string& reason, const std::filesystem::path& keyFile) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  Logf("[Sovereign] Secret Service unavailable (%s); protecting the private key with %s",
       reason.c_str(), keyFile.c_str());
}

}  // namespace

ProtectorOptions DefaultProtectorOptions() {
  return {homeDirectory() / ".private_velto" / "wrapping.key", std::chrono::milliseconds(2000)};
}

// The timeout is read from options_, which is declared before secrets_ and so is already
// initialised; the parameter has been moved from.
PrivateKeyProtector::PrivateKeyProtector(ProtectorOptions options)
    : options_(std::move(options)),
      secrets_("org.velto.PrivateKeyWrap", {"velto-key"}, options_.secretServiceTimeout) {}

PrivateKeyProtector::~PrivateKeyProtector() = default;

namespace {

// An advisory lock per user; held for the lifetime of the object when asked for.
class CreationLock {
 public:
  explicit CreationLock(bool wanted) {
    if (!wanted) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
    std::string path = dir + "/velto-wrapping-key-" + std::to_string(::getuid()) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Blocks until the present holder closes its descriptor. Each object opens the file itself, so
    // two threads of one process exclude each other as well.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Returns the cached key, or looks it up and, with create set, makes one when the lookup says
// kNotFound. An unreachable service does not lead to creation, because a key may exist there
// unseen.
PrivateKeyProtector::KeyFetch PrivateKeyProtector::secretServiceKey(bool create) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cachedSecretServiceKey_) return {Fetch::kOk, *cachedSecretServiceKey_, {}};
  }
  KeyFetch fetch;
  // Two processes of the same user meeting no key at once would each store one, and the
  // loser's sealed private key would never open again: find-or-create runs under a lock that
  // every process of this user on this machine shares.
  CreationLock creationLock(create);
  SecretLookup found = secrets_.Lookup(kWrapKeyAttributes);
  if (found.status == SecretStatus::kNotFound && create) {
    WrappingKey fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    std::string error = secrets_.Store(kWrapKeyAttributes, "Velto private-key wrapping key",
                                       fresh.bytes, "application/octet-stream");
    if (!error.empty()) {
      fetch.error = error;
      return fetch;
    }
    // Read back rather than trusting our copy: if another process stored one at the same
    // moment, both must end up sealing with the same key.
    found = secrets_.Lookup(kWrapKeyAttributes);
  }
  // Judges whichever lookup came last: the first one, or the one that reads back a newly stored
  // key.
  switch (found.status) {
    case SecretStatus::kUnreachable:
      fetch.error = found.error;
      return fetch;
    case SecretStatus::kNotFound:
      fetch.status = Fetch::kAbsent;
      fetch.error = "no wrapping key in the Secret Service";
      return fetch;
    case SecretStatus::kFound:
      break;
  }
  if (found.secret.size() != fetch.key.bytes.size()) {
    sodium_memzero(found.secret.data(), found.secret.size());
    // Someone else's item under our attributes: neither usable nor ours to replace.
    fetch.status = create ? Fetch::kUnreachable : Fetch::kAbsent;
    fetch.error = "the wrapping key in the Secret Service is not 32 bytes";
    return fetch;
  }
  std::copy(found.secret.begin(), found.secret.end(), fetch.key.bytes.begin());
  sodium_memzero(found.secret.data(), found.secret.size());
  fetch.status = Fetch::kOk;
  std::lock_guard<std::mutex> lock(mu_);
  cachedSecretServiceKey_ = fetch.key;
  return fetch;
}

// The key file's counterpart of secretServiceKey. It needs no CreationLock, since
// ReadOrCreateKeyFile settles a race itself by linking the finished file into place.
PrivateKeyProtector::KeyFetch PrivateKeyProtector::fileKey(bool create) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cachedFileKey_) return {Fetch::kOk, *cachedFileKey_, {}};
  }
  KeyFileResult file =
      create ? ReadOrCreateKeyFile(options_.keyFile) : ReadKeyFile(options_.keyFile);
  KeyFetch fetch;
  fetch.error = file.error;
  switch (file.status) {
    case KeyFileStatus::kMissing:
      fetch.status = Fetch::kAbsent;
      return fetch;
    case KeyFileStatus::kError:
      fetch.status = Fetch::kUnreachable;
      return fetch;
    case KeyFileStatus::kOk:
      break;
  }
  fetch.status = Fetch::kOk;
  fetch.key = file.key;
  std::lock_guard<std::mutex> lock(mu_);
  cachedFileKey_ = fetch.key;
  return fetch;
}

// The result has either a blob or an error. If both sources fail, the error names both reasons, so
// the Secret Service text is saved before key is overwritten.
ProtectResult PrivateKeyProtector::Protect(std::span<const std::uint8_t> plain) {
  if (sodium_init() < 0) return {{}, "no cryptographic random source"};
  KeySource source = KeySource::kSecretService;
  KeyFetch key = secretServiceKey(true);
  if (key.status != Fetch::kOk) {
    logFallbackOnce(key.error, options_.keyFile);
    std::string secretServiceError = key.error;
    source = KeySource::kKeyFile;
    key = fileKey(true);
    if (key.status != Fetch::kOk) {
      return {
          {},
          "no wrapping key: Secret Service: " + secretServiceError + "; key file: " + key.error};
    }
  }
  Bytes blob(kHeaderSize + crypto_secretbox_MACBYTES + plain.size());
  blob[0] = kBlobVersion;
  // Unprotect relies on this byte to pick the source, so the numbers of KeySource are part of the
  // stored format and must not change.
  blob[1] = static_cast<std::uint8_t>(source);
  std::uint8_t* nonce = blob.data() + 2;
  // A nonce must not repeat under one key. The key is reused for each blob, so a fresh random
  // nonce is drawn every time and stored beside the ciphertext.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + kHeaderSize, plain.data(), plain.size(), nonce,
                        key.key.bytes.data());
  return {std::move(blob), {}};
}

UnprotectResult PrivateKeyProtector::Unprotect(std::span<const std::uint8_t> blob) {
  UnprotectResult result;
  if (sodium_init() < 0) {
    result.status = UnprotectStatus::kUnavailable;
    result.error = "libsodium failed to initialise";
    return result;
  }
  // The least size is 26 + 16 = 42 bytes. A 30-byte blob would leave sealedSize at 4, and taking
  // 16 from that below would wrap round to a huge size. Testing the size first also keeps blob[0]
  // from being read when the blob is empty.
  if (blob.size() < kHeaderSize + crypto_secretbox_MACBYTES || blob[0] != kBlobVersion) {
    result.error = "not a protected key of a known format";
    return result;
  }
  KeyFetch key;
  switch (static_cast<KeySource>(blob[1])) {
    case KeySource::kSecretService:
      // No key is created here: a new one could not open a blob sealed with the old one.
      key = secretServiceKey(false);
      break;
    case KeySource::kKeyFile:
      key = fileKey(false);
      break;
    default:
      result.error = "protected with an unknown kind of key";
      return result;
  }
  if (key.status != Fetch::kOk) {
    // kUnreachable may pass, so the blob is to be kept; kAbsent means that the source answered and
    // has no usable key, so the blob counts as lost.
    result.status = key.status == Fetch::kUnreachable ? UnprotectStatus::kUnavailable
                                                      : UnprotectStatus::kInvalid;
    result.error = key.error;
    return result;
  }
  const std::uint8_t* nonce = blob.data() + 2;
  const std::uint8_t* sealed = blob.data() + kHeaderSize;
  const size_t sealedSize = blob.size() - kHeaderSize;
  Bytes plain(sealedSize - crypto_secretbox_MACBYTES);
  // The MAC is checked as part of opening, so a changed blob or a different wrapping key ends
  // here, with the status still kInvalid from its default.
  if (crypto_secretbox_open_easy(plain.data(), sealed, sealedSize, nonce, key.key.bytes.data()) !=
      0) {
    result.error = "the protected key does not open with its wrapping key";
    return result;
  }
  result.status = UnprotectStatus::kOk;
  result.plain = std::move(plain);
  return result;
}

}  // namespace velto::keystore
