// Sealing for peers, and the trust-on-first-use pinning of their keys.
#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "store/key_pins.hpp"

namespace velto::app {

std::string VeltoApp::encryptForPeer(const std::string& plaintext, const std::string& peer) {
  auto keys = ownKeys();
  if (plaintext.empty() || !keys || peer.empty()) return plaintext;
  auto key = peerKey(peer);
  if (!key) return plaintext;
  auto sealed = e2ee::SealText(plaintext, *key, keys->Private);
  return sealed.error.empty() ? sealed.text : plaintext;
}

// Text that is not sealed comes back unchanged. An empty result for sealed text can mean that our
// own keys or the peer's key are not available.
std::string VeltoApp::decryptFromPeer(const std::string& text, const std::string& peer) {
  if (!e2ee::IsSealedText(text)) return text;
  auto keys = ownKeys();
  auto key = peerKey(peer);
  if (!keys || !key) return {};
  return e2ee::OpenSealedText(text, *key, keys->Private);
}

void VeltoApp::requestPeerKey(const std::string& peer) {
  protocol::VuruzMessage m;
  m.Type = "key_request";
  m.Sender = username();
  m.Recipient = peer;
  SendMessage(std::move(m));
}

// Forgets only the key held in memory. The stored pin remains, so the next key offered for this
// peer is still compared with it in acceptPeerKey.
void VeltoApp::dropPeerKey(const std::string& peer) {
  std::lock_guard<std::mutex> lock(peerKeysMu_);
  peerKeys_.erase(peer);
}

void VeltoApp::acceptPeerKey(const std::string& peer, const std::vector<std::uint8_t>& key,
                             const std::string& claimedFingerprint) {
  if (peer.empty() || key.size() != 32) return;
  const std::string fp = e2ee::Fingerprint(key);
  // The claimed fingerprint is optional, but one that is present must match the hash computed
  // here. The pin always uses the computed value.
  if (!claimedFingerprint.empty() && claimedFingerprint != fp) {
    Logf("[Sovereign] WARNING: %s sent fingerprint %s but key hashes to %s \u2014 discarding",
         peer.c_str(), claimedFingerprint.c_str(), fp.c_str());
    return;
  }
  e2ee::Key accepted;
  std::copy(key.begin(), key.end(), accepted.begin());

  // Reading and inserting the pin under the key lock keeps two tasks that see the same new
  // peer at once from racing to pin different keys.
  std::lock_guard<std::mutex> lock(peerKeysMu_);
  std::string pinned = store::QueryPinFingerprint(*DB, peer);
  if (pinned.empty()) {
    std::string error = store::InsertPin(*DB, peer, fp, key);
    if (!error.empty()) {
      Logf("[Sovereign] pin insert failed for %s: %s", peer.c_str(), error.c_str());
      // Nothing is cached when the pin cannot be stored, so a first key is not put to use without
      // a record to compare later ones with.
      return;
    }
    peerKeys_[peer] = accepted;
    Logf("[Sovereign] Pinned new identity for %s (fp: %s)", peer.c_str(), fp.c_str());
    return;
  }
  // A matching key fills the cache again, for instance after dropPeerKey removed it.
  if (pinned == fp) {
    peerKeys_[peer] = accepted;
    return;
  }
  // On a mismatch both the pin and any cached key stay as they were. notify runs with peerKeysMu_
  // still held, so it must not lead back to code that takes that mutex.
  Logf("[Sovereign] !! KEY MISMATCH for %s \u2014 pinned %s, got %s \u2014 REJECTING", peer.c_str(),
       pinned.c_str(), fp.c_str());
  notify("Identity Mismatch", peer + "'s key changed. Possible MITM. Message rejected.");
}

}  // namespace velto::app
