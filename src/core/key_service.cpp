/*
 * Holds the user's own key pair and the peers' public keys, and uses them to seal outgoing message
 * fields and open incoming ones. A peer's key enters peers_ in acceptPeerKey, after a check
 * against the fingerprint pinned in the database, and sealing and opening look it up there. Own
 * keys must be loaded first, since neither works without them. mu_ guards the keys in memory and
 * the record of used nonces; it isn't recursive, so code holding it must not call ownKeys or
 * peerKey.
 */
#include "core/key_service.hpp"

#include <sodium.h>

#include <algorithm>

#include "common/log.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/key_pair_loader.hpp"
#include "protocol/envelope_types.hpp"
#include "store/key_pins.hpp"

namespace velto::app {

namespace types = protocol::types;

namespace {

constexpr std::size_t kNonceHex = e2ee::kNonceBytes * 2;
// Limit on remembered nonces; sealOutgoing drops the oldest beyond it.
constexpr std::size_t kOwnNonces = 4096;

// Types whose sending triggers a key request when the recipient's key is unknown; for other types
// sealOutgoing asks for nothing.
bool asksForKeyWhenMissing(const std::string& type) {
  return type == types::kMsg || type == types::kCallOffer || type == types::kCallAnswer ||
         type == types::kCallRestart || type == types::kIceCandidate;
}

}  // namespace

bool CanSealTo(const e2ee::Key& key) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return false;
  // Clamping makes every scalar a multiple of the cofactor, so a low-order point gives the zero
  // secret whichever scalar is used; libsodium refuses it.
  unsigned char scalar[crypto_scalarmult_SCALARBYTES];
  // The scalar is no secret: the result is thrown away and only the success of the multiplication
  // counts.
  std::fill(std::begin(scalar), std::end(scalar), 0x5a);
  unsigned char shared[crypto_scalarmult_BYTES];
  return crypto_scalarmult(shared, scalar, key.data()) == 0;
}

KeyService::KeyService(store::Database& db, keystore::PrivateKeyProtector& protector, Links links)
    : db_(db), protector_(protector), links_(std::move(links)) {}

void KeyService::loadOwnKeys(const std::string& user) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A pair that lasts for this run only is reused when the same user signs in again. Loading
    // afresh could produce a different pair, and peers who pinned the first would reject it.
    auto kept = runOnly_.find(user);
    if (kept != runOnly_.end()) {
      own_ = kept->second;
      return;
    }
  }
  auto loaded = keystore::LoadOrCreateKeyPair(db_, user, protector_);
  if (loaded.outcome == keystore::KeyPairOutcome::kLoaded) {
    LogLine("[Sovereign] Forensic keys loaded.");
  } else {
    LogLine("[Sovereign] Generating new forensic key pair...");
    if (!loaded.error.empty()) Logf("[Sovereign] %s", loaded.error.c_str());
  }
  if (loaded.outcome == keystore::KeyPairOutcome::kFailed) return;
  std::lock_guard<std::mutex> lock(mu_);
  own_ = loaded.pair;
  if (loaded.outcome == keystore::KeyPairOutcome::kThisRunOnly) runOnly_[user] = loaded.pair;
}

std::optional<e2ee::KeyPair> KeyService::ownKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return own_;
}

std::optional<e2ee::Key> KeyService::peerKey(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::string KeyService::encryptForPeer(const std::string& plaintext,
                                       const std::string& peer) const {
  auto keys = ownKeys();
  if (plaintext.empty() || !keys || peer.empty()) return plaintext;
  auto key = peerKey(peer);
  if (!key) return plaintext;
  auto sealed = e2ee::SealText(plaintext, *key, keys->Private);
  return sealed.error.empty() ? sealed.text : plaintext;
}

// Text that isn't sealed passes through unchanged, while sealed text with no key to open it gives
// an empty string, so ciphertext is never handed on as if it were a message.
std::string KeyService::decryptFromPeer(const std::string& text, const std::string& peer) const {
  if (!e2ee::IsSealedText(text)) return text;
  auto keys = ownKeys();
  auto key = peerKey(peer);
  if (!keys || !key) return {};
  return e2ee::OpenSealedText(text, *key, keys->Private);
}

void KeyService::requestPeerKey(const std::string& peer) {
  protocol::VuruzMessage m;
  m.Type = types::kKeyRequest;
  m.Sender = links_.username ? links_.username() : std::string();
  m.Recipient = peer;
  if (links_.send) links_.send(std::move(m));
}

// Falls back to the pinned key in the database when none is held in memory. The pinned key isn't
// copied into peers_, so peerKey still reports nothing for this peer afterwards.
std::optional<e2ee::Key> KeyService::contactKey(const std::string& peer) const {
  if (auto key = peerKey(peer)) return key;
  const store::Bytes pinned = store::QueryPinKey(db_, peer);
  if (pinned.size() != 32) return std::nullopt;
  e2ee::Key key;
  std::copy(pinned.begin(), pinned.end(), key.begin());
  return key;
}

// Forgets the key in memory only. The pin stays, so the next key offered for this peer must still
// match it.
void KeyService::dropPeerKey(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_.erase(peer);
}

void KeyService::acceptPeerKey(const std::string& peer, const std::vector<std::uint8_t>& key,
                               const std::string& claimedFingerprint) {
  if (peer.empty() || key.size() != 32) return;
  const std::string fp = e2ee::Fingerprint(key);
  // An empty claimed fingerprint skips this comparison; the pin check below uses the computed
  // fingerprint in either case.
  if (!claimedFingerprint.empty() && claimedFingerprint != fp) {
    Logf("[Sovereign] WARNING: %s sent fingerprint %s but key hashes to %s \u2014 discarding",
         peer.c_str(), claimedFingerprint.c_str(), fp.c_str());
    return;
  }
  e2ee::Key accepted;
  std::copy(key.begin(), key.end(), accepted.begin());
  if (!CanSealTo(accepted)) {
    // Pinning it would seal nothing: every later message would go out in the clear.
    Logf(
        "[Sovereign] !! INVALID KEY for %s \u2014 got %s, nothing can be sealed to it \u2014 "
        "REJECTING",
        peer.c_str(), fp.c_str());
    if (links_.notify)
      links_.notify("Identity Mismatch",
                    peer + "'s key is invalid. Possible MITM. Message rejected.");
    return;
  }

  bool mismatch = false;
  std::string pinned;
  {
    // Lookup and insert share one lock, so two first keys for the same peer arriving together
    // can't both find the pin missing: the second is compared with the first.
    std::lock_guard<std::mutex> lock(mu_);
    pinned = store::QueryPinFingerprint(db_, peer);
    if (pinned.empty()) {
      // The pin is stored before the key is put to use. If the insert fails, the key is neither
      // kept in memory nor reported as accepted.
      std::string error = store::InsertPin(db_, peer, fp, key);
      if (!error.empty()) {
        Logf("[Sovereign] pin insert failed for %s: %s", peer.c_str(), error.c_str());
        return;
      }
      peers_[peer] = accepted;
      Logf("[Sovereign] Pinned new identity for %s (fp: %s)", peer.c_str(), fp.c_str());
    } else if (pinned == fp) {
      peers_[peer] = accepted;
    } else {
      // Only noted here, so that the callback runs after the lock is released. The key already in
      // peers_, if there is one, stays in place.
      mismatch = true;
    }
  }
  if (!mismatch) {
    // Called without the lock, so the callback may use this service, for instance to seal messages
    // that were waiting for the key. It also runs when an already pinned key arrives again.
    if (links_.keyAccepted) links_.keyAccepted(peer);
    return;
  }
  Logf("[Sovereign] !! KEY MISMATCH for %s \u2014 pinned %s, got %s \u2014 REJECTING", peer.c_str(),
       pinned.c_str(), fp.c_str());
  if (links_.notify)
    links_.notify("Identity Mismatch", peer + "'s key changed. Possible MITM. Message rejected.");
}

void KeyService::sealOutgoing(protocol::VuruzMessage& m,
                              const std::function<bool(const std::string&)>& isGroup) {
  // A card is sealed by its builder and never leaves in the clear.
  if (!ownKeys() || m.Recipient.empty() || m.Type == types::kMeshCard) return;
  if (!peerKey(m.Recipient)) {
    // A group has no single key to ask for, so a group recipient triggers no request. Without an
    // isGroup function the recipient is treated as a single peer.
    if (asksForKeyWhenMissing(m.Type) && !(isGroup && isGroup(m.Recipient))) {
      Logf("[Sovereign] No key for %s, requesting...", m.Recipient.c_str());
      requestPeerKey(m.Recipient);
    }
    return;
  }
  for (std::string* field : {&m.Body, &m.SDP, &m.Candidate}) {
    if (field->empty()) continue;
    *field = encryptForPeer(*field, m.Recipient);
    // Records a nonce only if the field really came back sealed and is long enough to hold one,
    // right after the prefix.
    if (!e2ee::IsSealedText(*field) || field->size() < e2ee::kSealedPrefix.size() + kNonceHex)
      continue;
    std::lock_guard<std::mutex> lock(mu_);
    // A nonce already in the set is not queued again, which keeps the set and the queue matched
    // entry for entry; otherwise evicting one copy would forget the other.
    if (!ownNonceSet_.insert(field->substr(e2ee::kSealedPrefix.size(), kNonceHex)).second) continue;
    ownNonces_.push_back(field->substr(e2ee::kSealedPrefix.size(), kNonceHex));
    // The 4097th nonce pushes out the first, so memory stays bounded.
    if (ownNonces_.size() > kOwnNonces) {
      ownNonceSet_.erase(ownNonces_.front());
      ownNonces_.pop_front();
    }
  }
}

// Compares the hex text exactly and knows only nonces recorded by sealOutgoing that have not been
// pushed out since.
bool KeyService::sealedHere(const std::string& nonceHex) const {
  std::lock_guard<std::mutex> lock(mu_);
  return ownNonceSet_.count(nonceHex) != 0;
}

// Replaces each field in place, and a sealed field that can't be opened for lack of a key becomes
// empty. Call sealedBySender first if its answer is needed, since the seal is gone afterwards.
void KeyService::openIncoming(protocol::VuruzMessage& m) const {
  if (m.Sender.empty()) return;
  for (std::string* field : {&m.Body, &m.SDP, &m.Candidate})
    if (!field->empty()) *field = decryptFromPeer(*field, m.Sender);
}

// One sealed field that opens with the sender's key is enough; plain fields prove nothing and are
// passed over. The message itself is left unchanged.
bool KeyService::sealedBySender(const protocol::VuruzMessage& m) const {
  if (m.Sender.empty() || !peerKey(m.Sender)) return false;
  for (const std::string* field : {&m.Body, &m.SDP, &m.Candidate})
    if (e2ee::IsSealedText(*field) && !decryptFromPeer(*field, m.Sender).empty()) return true;
  return false;
}

}  // namespace velto::app
