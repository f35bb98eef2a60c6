#pragma once
// The mesh side of the contacts: the own rendezvous secret, the cards that hand it (and the own
// mesh node) to each contact, and what their cards taught us.
//
// The own secret is a keyed hash of the own private key and a generation number (the Profile
// setting "mesh_generation"), so it is as well kept as that key and changes when the generation
// does, which is how it is rotated when a contact leaves. Rendezvous names are keyed hashes of
// a secret and the day: only those who hold the secret can find the node, and yesterday's names
// tell nobody about today. Contacts' secrets are kept in main.db sealed (secretbox) under a key
// derived from the own private key; their mesh nodes are kept in the clear, since only the
// card's seal makes them trusted. Safe from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh_card.hpp"
#include "crypto/e2ee/e2ee.hpp"

namespace velto::store {
class Database;
}

namespace velto::app {

// The rendezvous name of a secret on a day (days since 1970, UTC).
std::string MeshRendezvousName(const MeshSecret& secret, std::int64_t day);
std::int64_t MeshDay(std::int64_t nowMs);

class MeshContacts {
 public:
  MeshContacts(store::Database& db, std::function<std::optional<e2ee::KeyPair>()> ownKeys);

  std::optional<MeshSecret> ownSecret() const;
  std::int64_t generation() const;
  // A new secret: the old rendezvous names lead nowhere from now on.
  void rotate();
  // Today's and tomorrow's names, so a contact whose clock has passed midnight finds us too.
  std::vector<std::string> ownRendezvous(std::int64_t nowMs) const;

  // The card for contact naming our node; empty without own keys.
  std::string cardFor(const std::string& me, const std::string& contact,
                      const std::string& ownPeerId, std::int64_t nowMs) const;

  enum class CardOutcome { kStored, kStale, kInvalid };
  // A card opened from `sender`'s sealed body: kept when it is theirs, for me, and newer than
  // the one held.
  CardOutcome acceptCard(const std::string& sender, const std::string& me, const std::string& text);
  void forget(const std::string& contact);

  // From the contact's card; empty without one.
  std::string pinnedPeerId(const std::string& contact) const;
  std::string rendezvousOf(const std::string& contact, std::int64_t nowMs) const;

 private:
  std::optional<MeshSecret> contactSecret(const std::string& contact) const;

  store::Database& db_;
  std::function<std::optional<e2ee::KeyPair>()> ownKeys_;
  mutable std::mutex mu_;  // generation read and bump
};

}  // namespace velto::app
