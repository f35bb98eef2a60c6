/*
 * Gives a sign-in its key pair, from the database when that pair can be opened and newly generated
 * otherwise. LoadOrCreateKeyPair queries the row, has the protector open the private key, and then
 * takes one of three ways: return the stored pair, replace it through generateAndStore, or leave
 * the row alone and call generate for a pair that lasts this run. Replacement is kept for rows
 * without a pair or with a key reported as kInvalid, since it gives up the old private key.
 */
#include "crypto/keystore/key_pair_loader.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/log.hpp"
#include "store/accounts.hpp"

namespace velto::keystore {

namespace {

// The first 32 bytes, zero-filled when shorter.
e2ee::Key firstKeyBytes(const Bytes& bytes) {
  e2ee::Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// A failed generator overrides the outcome asked for; otherwise outcome and why pass through
// unchanged, so the caller decides how the pair is described.
LoadedKeyPair generate(KeyPairOutcome outcome, std::string why) {
  auto generated = e2ee::GenerateKeyPair();
  if (!generated.error.empty()) return {{}, KeyPairOutcome::kFailed, generated.error};
  return {generated.pair, outcome, std::move(why)};
}

// Seals first and stores second, so what goes to the database is the blob and not the plain key.
// If either step fails the caller still gets a usable pair, marked kThisRunOnly, with that step's
// error in place of why.
LoadedKeyPair generateAndStore(store::Database& db, std::string_view user,
                               PrivateKeyProtector& protector, KeyPairOutcome outcome,
                               std::string why) {
  LoadedKeyPair fresh = generate(outcome, std::move(why));
  if (fresh.outcome == KeyPairOutcome::kFailed) return fresh;
  ProtectResult sealed = protector.Protect(fresh.pair.Private);
  if (!sealed.error.empty()) {
    // Never fall back to storing the private key in the clear.
    Logf(
        "[Sovereign] cannot protect the new private key for %.*s (%s); it is used for this run "
        "only",
        static_cast<int>(user.size()), user.data(), sealed.error.c_str());
    fresh.outcome = KeyPairOutcome::kThisRunOnly;
    fresh.error = sealed.error;
    return fresh;
  }
  const std::string stored = store::StoreKeyPair(db, user, fresh.pair.Public, sealed.blob);
  if (!stored.empty()) {
    // Not stored, so not the pair of the next sign-in: it serves this run only.
    Logf("[Sovereign] cannot store the new key pair for %.*s (%s); it is used for this run only",
         static_cast<int>(user.size()), user.data(), stored.c_str());
    fresh.outcome = KeyPairOutcome::kThisRunOnly;
    fresh.error = stored;
  }
  return fresh;
}

}  // namespace

const char* KeyPairOutcomeName(KeyPairOutcome outcome) {
  switch (outcome) {
    case KeyPairOutcome::kLoaded:
      return "loaded";
    case KeyPairOutcome::kCreated:
      return "created";
    case KeyPairOutcome::kRecreated:
      return "recreated";
    case KeyPairOutcome::kThisRunOnly:
      return "this-run-only";
    case KeyPairOutcome::kFailed:
      return "failed";
  }
  return "unknown";
}

LoadedKeyPair LoadOrCreateKeyPair(store::Database& db, std::string_view user,
                                  PrivateKeyProtector& protector) {
  // Two sign-ins at once (manual and repair) must not each store a different new pair.
  static std::mutex loadMutex;
  // Held from the query to the end of the store, so a second caller queries the row after the
  // first has finished with it.
  std::lock_guard<std::mutex> lock(loadMutex);
  const int userLen = static_cast<int>(user.size());

  store::StoredKeyPair stored = store::QueryKeyPair(db, user);
  if (!stored.error.empty()) {
    // Not knowing what is stored is no reason to overwrite it.
    Logf(
        "[Sovereign] cannot read the stored key pair for %.*s (%s); using a key pair for this "
        "run only",
        userLen, user.data(), stored.error.c_str());
    return generate(KeyPairOutcome::kThisRunOnly, stored.error);
  }
  // A row without a public key is treated like no row, and the new pair is reported as kCreated.
  if (!stored.found || stored.publicKey.empty()) {
    return generateAndStore(db, user, protector, KeyPairOutcome::kCreated, {});
  }

  UnprotectResult opened = protector.Unprotect(stored.privateKey);
  switch (opened.status) {
    case UnprotectStatus::kOk: {
      LoadedKeyPair loaded{{firstKeyBytes(stored.publicKey), firstKeyBytes(opened.plain)},
                           KeyPairOutcome::kLoaded,
                           {}};
      // firstKeyBytes has copied the key by now; the vector's memory would otherwise be freed with
      // the key still in it.
      sodium_memzero(opened.plain.data(), opened.plain.size());
      return loaded;
    }
    case UnprotectStatus::kUnavailable:
      Logf(
          "[Sovereign] the stored private key for %.*s cannot be unprotected now (%s); the "
          "stored pair is kept and a key pair is used for this run only",
          userLen, user.data(), opened.error.c_str());
      return generate(KeyPairOutcome::kThisRunOnly, opened.error);
    // Leaves the switch for the replacement below. kUnavailable must not come this way, as the
    // stored pair may open at a later sign-in.
    case UnprotectStatus::kInvalid:
      break;
  }
  Logf(
      "[Sovereign] the stored private key for %.*s cannot be unprotected (%s); a new key pair "
      "replaces it",
      userLen, user.data(), opened.error.c_str());
  return generateAndStore(db, user, protector, KeyPairOutcome::kRecreated, opened.error);
}

}  // namespace velto::keystore
