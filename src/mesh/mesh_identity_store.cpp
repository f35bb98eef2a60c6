/*
 * Loads a user's Ed25519 identity from a sealed file, or generates one and stores it. The load
 * path reads the blob, has the sealer open it and rebuilds the identity from the seed; if the
 * stored copy turns out to be damaged, control goes on to generate, seal and write a replacement.
 * A failure to read, seal or write does not stop the caller: it still gets an identity, marked as
 * lasting for this run only.
 */
#include "mesh/mesh_identity_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace velto::p2p {
namespace {

constexpr std::size_t kMaxBlob = 4096;

std::optional<Bytes> ReadBlob(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An oversized file comes back as an empty blob, not as a read error, so the caller still passes
  // it to the sealer.
  if (blob.size() > kMaxBlob) blob.clear();
  return blob;
}

// Written to a temporary file (mode 0600) and renamed over the old one, so a crash leaves
// either the old identity or the new one, never half of one.
bool WriteBlob(const std::filesystem::path& file, ByteView blob, std::string& error) {
  std::error_code ec;
  auto dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + tmp.string();
    return false;
  }
  bool ok = ::write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
  // fsync and close stand left of && so that both run even after a failed write. Syncing before
  // the rename puts the data on disk before the final name points to it.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    std::filesystem::rename(tmp, file, ec);
    ok = !ec;
  }
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    error = "cannot write " + file.string();
  }
  return ok;
}

}  // namespace

std::filesystem::path DefaultMeshIdentityPath(std::string_view user) {
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(user.data()), user.size());
  // A hash, so that no user name can reach outside the directory.
  return keystore::DefaultProtectorOptions().keyFile.parent_path() / "mesh" /
         (ToHex(ByteView(digest, 16)) + ".key");
}

LoadedMeshIdentity LoadOrCreateMeshIdentity(const std::filesystem::path& file,
                                            SecretSealer& sealer) {
  std::string error;
  MeshIdentityOutcome fresh = MeshIdentityOutcome::kCreated;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto blob = ReadBlob(file, error);
    // A file that cannot be read is left in place, as it may still hold a good identity.
    if (!blob) return {Ed25519Identity::Generate(), MeshIdentityOutcome::kThisRunOnly, error};
    auto opened = sealer.Open(*blob);
    if (opened.status == keystore::UnprotectStatus::kOk) {
      auto id = Ed25519Identity::FromSeed(opened.plain);
      sodium_memzero(opened.plain.data(), opened.plain.size());
      if (id) return {*id, MeshIdentityOutcome::kLoaded, {}};
      error = "stored mesh identity has the wrong size";
    } else if (opened.status == keystore::UnprotectStatus::kUnavailable) {
      // The stored identity may be fine once its key is reachable again: keep it.
      return {Ed25519Identity::Generate(), MeshIdentityOutcome::kThisRunOnly, opened.error};
    } else {
      error = opened.error;
    }
    // Reached only when a file existed but gave no identity; error keeps the reason and goes out
    // with the replacement.
    fresh = MeshIdentityOutcome::kRecreated;
  }
  auto id = Ed25519Identity::Generate();
  Bytes seed = id.Seed();
  auto sealed = sealer.Seal(seed);
  // The plain seed is wiped before the returns below, so it is gone whether or not sealing worked.
  sodium_memzero(seed.data(), seed.size());
  if (sealed.blob.empty()) return {id, MeshIdentityOutcome::kThisRunOnly, sealed.error};
  std::string writeError;
  if (!WriteBlob(file, sealed.blob, writeError))
    return {id, MeshIdentityOutcome::kThisRunOnly, writeError};
  return {id, fresh, error};
}

}  // namespace velto::p2p
