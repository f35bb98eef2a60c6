#pragma once
// The user's own long-term key pair: loaded from the Accounts row when there is one, otherwise
// generated and stored (private key protected) so that every later sign-in finds the same pair.
#include <string>
#include <string_view>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "store/database.hpp"

namespace velto::keystore {

enum class KeyPairOutcome {
  kLoaded,       // the stored pair
  kCreated,      // no stored pair: a new one, now stored
  kRecreated,    // the stored private key could not be unprotected: a new pair replaced it
  kThisRunOnly,  // a new pair that is not stored, so the stored one (if any) is kept for the
                 // next sign-in: its wrapping key is out of reach now, or storing was impossible
  kFailed,       // no pair at all (no random source)
};

const char* KeyPairOutcomeName(KeyPairOutcome outcome);

struct LoadedKeyPair {
  e2ee::KeyPair pair;
  KeyPairOutcome outcome = KeyPairOutcome::kFailed;
  std::string error;  // why, for every outcome but kLoaded and kCreated
};

LoadedKeyPair LoadOrCreateKeyPair(store::Database& db, std::string_view user,
                                  PrivateKeyProtector& protector);

}  // namespace velto::keystore
