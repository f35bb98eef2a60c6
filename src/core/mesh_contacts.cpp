/*
 * Derives two things from the own private key with HMAC-SHA256, under different labels: the
 * rendezvous secret given to contacts, and the key that seals contacts' secrets in the database.
 * Outbound, ownSecret feeds both the cards and the own daily names. Inbound, acceptCard parses,
 * checks and seals a card into the store, and contactSecret opens it again so rendezvousOf can
 * compute the contact's name for a day. Cards and the generation live in the database, and derived
 * secrets are computed anew on each call, so without own keys these paths give empty results.
 */
#include "core/mesh_contacts.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/log.hpp"
#include "crypto/e2ee/hex.hpp"
#include "crypto/e2ee/sodium_ready.hpp"
#include "store/mesh_cards.hpp"
#include "store/settings.hpp"

namespace velto::app {

namespace {

constexpr std::string_view kGenerationSetting = "mesh_generation";
constexpr std::int64_t kDayMs = 86'400'000;

using Digest = std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES>;

Digest hmac(std::span<const std::uint8_t> key, std::string_view text) {
  Digest out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

// Depends on the private key alone and not on the generation, so rotate() leaves the held cards
// readable, while another key pair makes them impossible to open.
std::optional<std::array<std::uint8_t, 32>> storeKey(
    const std::function<std::optional<e2ee::KeyPair>()>& ownKeys) {
  auto keys = ownKeys ? ownKeys() : std::nullopt;
  if (!keys || !e2ee::SodiumReady()) return std::nullopt;
  return hmac(keys->Private, "velto mesh card store");
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Rounds down before 1970 too, where plain division would round towards zero: -1 ms gives (-1 -
// 86400000 + 1) / 86400000 = -1, not day 0.
std::int64_t MeshDay(std::int64_t nowMs) {
  return nowMs >= 0 ? nowMs / kDayMs : (nowMs - kDayMs + 1) / kDayMs;
}

std::string MeshRendezvousName(const MeshSecret& secret, std::int64_t day) {
  if (!e2ee::SodiumReady()) return {};
  return "velto-rv:" + e2ee::HexEncode(hmac(secret, "day " + std::to_string(day)));
}

MeshContacts::MeshContacts(store::Database& db,
                           std::function<std::optional<e2ee::KeyPair>()> ownKeys)
    : db_(db), ownKeys_(std::move(ownKeys)) {}

// A missing or unreadable setting counts as generation 0, so there is a secret to derive even
// before the first rotation.
std::int64_t MeshContacts::generation() const {
  const std::string text = store::ReadSetting(db_, kGenerationSetting);
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

void MeshContacts::rotate() {
  // Makes the read and the write one step: two rotations at once would otherwise both read 4 and
  // both write 5.
  std::lock_guard<std::mutex> lock(mu_);
  store::WriteSetting(db_, kGenerationSetting, std::to_string(generation() + 1));
}

std::optional<MeshSecret> MeshContacts::ownSecret() const {
  auto keys = ownKeys_ ? ownKeys_() : std::nullopt;
  if (!keys || !e2ee::SodiumReady()) return std::nullopt;
  return hmac(keys->Private, "velto mesh rendezvous " + std::to_string(generation()));
}

// A contact looks up the single name of its own day (rendezvousOf), which is in this list while
// its clock shows our day or the next.
std::vector<std::string> MeshContacts::ownRendezvous(std::int64_t nowMs) const {
  auto secret = ownSecret();
  if (!secret) return {};
  const std::int64_t today = MeshDay(nowMs);
  return {MeshRendezvousName(*secret, today), MeshRendezvousName(*secret, today + 1)};
}

std::string MeshContacts::cardFor(const std::string& me, const std::string& contact,
                                  const std::string& ownPeerId, std::int64_t nowMs) const {
  auto secret = ownSecret();
  if (!secret || ownPeerId.empty()) return {};
  return MeshCardText(MeshCard{me, contact, nowMs, *secret, ownPeerId});
}

MeshContacts::CardOutcome MeshContacts::acceptCard(const std::string& sender, const std::string& me,
                                                   const std::string& text) {
  auto card = ParseMeshCard(text);
  // The names inside the card must agree with the envelope's sender and with this user, ignoring
  // case, so a card made for someone else or passed on by another contact is not kept.
  if (!card || !sameName(card->sender, sender) || !sameName(card->recipient, me))
    return CardOutcome::kInvalid;
  auto key = storeKey(ownKeys_);
  if (!key) return CardOutcome::kInvalid;
  auto held = store::QueryMeshCard(db_, sender);
  // An equal time is stale too, so the same card delivered twice is written once: with 1000 held,
  // 1000 is refused and 1001 replaces it.
  if (held && held->issuedMs >= card->issuedMs) return CardOutcome::kStale;
  if (held && held->peerId != card->peerId)
    Logf("[P2P] %s's mesh node changed from %s to %s", sender.c_str(), held->peerId.c_str(),
         card->peerId.c_str());
  // Stored as nonce (24), tag (16) and encrypted secret (32), 72 bytes in all; contactSecret
  // accepts no other size.
  store::Bytes sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                      card->secret.size());
  // One key seals all the cards, so each write needs a fresh nonce, and it must be filled in
  // before the sealing call reads it.
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, card->secret.data(),
                        card->secret.size(), sealed.data(), key->data());
  // A failed write is reported as kInvalid, the same as a bad card; only the log tells them apart.
  if (std::string error = store::UpsertMeshCard(db_, sender, card->peerId, sealed, card->issuedMs);
      !error.empty()) {
    Logf("[DB] mesh card for %s not kept: %s", sender.c_str(), error.c_str());
    return CardOutcome::kInvalid;
  }
  return CardOutcome::kStored;
}

void MeshContacts::forget(const std::string& contact) {
  store::DeleteMeshCard(db_, contact);
}

// Needs no own keys, unlike the secret, because the node is stored in the clear.
std::string MeshContacts::pinnedPeerId(const std::string& contact) const {
  auto held = store::QueryMeshCard(db_, contact);
  return held ? held->peerId : std::string();
}

std::optional<MeshSecret> MeshContacts::contactSecret(const std::string& contact) const {
  auto held = store::QueryMeshCard(db_, contact);
  auto key = storeKey(ownKeys_);
  if (!held || !key) return std::nullopt;
  const auto& sealed = held->sealedSecret;
  MeshSecret secret{};
  // Checked first because a shorter value would make the length subtraction below wrap around, and
  // a longer one would write past the 32 bytes of secret.
  if (sealed.size() != crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size())
    return std::nullopt;
  // Fails when the tag does not match, as for a card sealed under another key pair; the contact
  // then has no rendezvous name.
  if (crypto_secretbox_open_easy(secret.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 key->data()) != 0)
    return std::nullopt;
  return secret;
}

std::string MeshContacts::rendezvousOf(const std::string& contact, std::int64_t nowMs) const {
  auto secret = contactSecret(contact);
  return secret ? MeshRendezvousName(*secret, MeshDay(nowMs)) : std::string();
}

}  // namespace velto::app
