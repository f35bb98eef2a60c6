#pragma once
// The keys: the user's own pair, the contacts' keys accepted in this run with their lasting pins
// (trust on first use), sealing and opening of fields, and key requests. Everything here is
// safe from any thread; one lock guards the own pair and the accepted keys, and pinning reads
// and writes the pin under it so two tasks that see a new peer at once cannot pin different
// keys. Links no Qt.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/e2ee/e2ee.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}
namespace velto::keystore {
class PrivateKeyProtector;
}

namespace velto::app {

class KeyService {
 public:
  struct Links {
    // Sends one envelope through the outbound path.
    std::function<void(protocol::VuruzMessage)> send;
    // The signed-in user's name.
    std::function<std::string()> username;
    // A desktop notification (title, text).
    std::function<void(const std::string&, const std::string&)> notify;
    // A contact's key was accepted (also again, when it is announced again). Not under the lock.
    std::function<void(const std::string&)> keyAccepted;
  };

  KeyService(store::Database& db, keystore::PrivateKeyProtector& protector, Links links);

  // Loads or creates the user's pair. A pair that could not be stored (no protection for it
  // now) serves for the rest of the process, so reconnections announce the same key.
  void loadOwnKeys(const std::string& user);
  std::optional<e2ee::KeyPair> ownKeys() const;

  std::optional<e2ee::Key> peerKey(const std::string& peer) const;
  // The key accepted in this run, or else the pinned one: what the mesh opens with while the
  // Vuruz, which brings the keys of a run, is away.
  std::optional<e2ee::Key> contactKey(const std::string& peer) const;
  // The plaintext sealed for the peer, or unchanged without a key (or when sealing fails).
  std::string encryptForPeer(const std::string& plaintext, const std::string& peer) const;
  // Sealed text opened with the peer's key; empty when it cannot be opened; clear text as is.
  std::string decryptFromPeer(const std::string& text, const std::string& peer) const;
  // Pins the first key seen for the peer and accepts it; a key differing from the pin, or one
  // nothing can be sealed to, is refused with a warning.
  void acceptPeerKey(const std::string& peer, const std::vector<std::uint8_t>& key,
                     const std::string& claimedFingerprint);
  // Drops the key accepted for the peer in this run (after its pin was deleted on request).
  void dropPeerKey(const std::string& peer);
  void requestPeerKey(const std::string& peer);

  // Seals body, sdp and candidate of an outbound envelope for its recipient when the key is
  // known; without one, a message or call envelope asks for it, unless the recipient is a group
  // (isGroup), which has no key.
  void sealOutgoing(protocol::VuruzMessage& m,
                    const std::function<bool(const std::string&)>& isGroup);
  // Whether one of the recent fields this client sealed carries this nonce (hexadecimal): the
  // pair shares one box key, so a field of ours sent back opens as if the contact wrote it.
  bool sealedHere(const std::string& nonceHex) const;
  // Opens the sealed fields of an inbound envelope from its sender.
  void openIncoming(protocol::VuruzMessage& m) const;
  // The mesh's sender check: the sender has an accepted key and one of body, sdp, candidate is
  // a sealed field that opens with it.
  bool sealedBySender(const protocol::VuruzMessage& m) const;

 private:
  store::Database& db_;
  keystore::PrivateKeyProtector& protector_;
  Links links_;
  mutable std::mutex mu_;
  std::optional<e2ee::KeyPair> own_;
  std::map<std::string, e2ee::KeyPair> runOnly_;  // per user: pairs that are not stored
  std::map<std::string, e2ee::Key> peers_;
  std::deque<std::string> ownNonces_;  // the newest sealed fields' nonces, bounded
  std::set<std::string> ownNonceSet_;
};

// Whether something can be sealed to the key at all: false for the low-order points, for which
// every shared secret is zero.
bool CanSealTo(const e2ee::Key& key);

}  // namespace velto::app
