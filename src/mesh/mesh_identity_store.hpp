#pragma once
// The node's persistent Ed25519 identity, one per user: its seed is sealed the way the E2EE
// private key is (the keystore's wrapping key, in the Secret Service or a key file) and kept in
// a file only the user can read, so a user keeps the same peer ID across runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keystore/private_key_protector.hpp"
#include "mesh/identity_key.hpp"

namespace velto::p2p {

// How the seed is sealed at rest.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  virtual keystore::ProtectResult Seal(ByteView plain) = 0;
  virtual keystore::UnprotectResult Open(ByteView blob) = 0;
};

// The keystore's protector, as the client uses it for the E2EE key.
class ProtectorSealer : public SecretSealer {
 public:
  explicit ProtectorSealer(keystore::PrivateKeyProtector& protector) : protector_(protector) {}
  keystore::ProtectResult Seal(ByteView plain) override { return protector_.Protect(plain); }
  keystore::UnprotectResult Open(ByteView blob) override { return protector_.Unprotect(blob); }

 private:
  keystore::PrivateKeyProtector& protector_;
};

enum class MeshIdentityOutcome {
  kLoaded,       // the stored identity
  kCreated,      // none stored: a new one, now stored
  kRecreated,    // the stored one was damaged or its key gone for good: replaced
  kThisRunOnly,  // a new one not stored: the stored one is out of reach now, or storing failed
};

struct LoadedMeshIdentity {
  Ed25519Identity identity;
  MeshIdentityOutcome outcome;
  std::string error;  // why, for kRecreated and kThisRunOnly
};

// ~/.private_velto/mesh/<hash of the user name>.key, beside the keystore's key file.
std::filesystem::path DefaultMeshIdentityPath(std::string_view user);

LoadedMeshIdentity LoadOrCreateMeshIdentity(const std::filesystem::path& file,
                                            SecretSealer& sealer);

}  // namespace velto::p2p
