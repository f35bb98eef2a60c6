// Presence, mood lines, keys and the user directory. Runs on the storage runner.
#include "common/log.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "protocol/envelope_types.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/relay_fields.hpp"
#include "server/wire/log_text.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

namespace {
// Counted in bytes, not characters: 4096 bytes pass, 4097 are refused, so a text of two-byte UTF-8
// characters may hold 2048 of them.
constexpr std::size_t kMaxMoodBytes = 4096;

// The length is tested first, so an empty or odd-sized key fails before a fingerprint is computed.
bool keyMatches(const std::vector<std::uint8_t>& key, const std::string& fingerprint) {
  return key.size() == 32 && e2ee::Fingerprint(key) == fingerprint;
}
}  // namespace

// The result carries the account's stored key, so callers establish the friendship before sending
// it to anyone.
Hub::Message Hub::presenceOf(const Account& of, const std::string& to) const {
  Message m;
  m.Type = std::string(types::kPresence);
  m.Sender = of.name;
  m.Recipient = to;
  // The stored presence counts only while the router has the user online: an account stored as
  // "Online" is still reported "Offline" otherwise.
  m.Status = router_.IsOnline(NameKey(of.name)) ? ShownPresence(of.presence) : "Offline";
  m.PublicKey = of.publicKey;
  m.KeyFingerprint = of.keyFingerprint;
  return m;
}

// Calls make once for each online friend, because the recipient differs per frame, and before
// returning, so callers may capture their locals by reference. Friends who are offline are skipped
// and nothing is queued for them.
void Hub::toOnlineFriends(const std::string& user,
                          const std::function<Message(const std::string&)>& make) {
  // The set is held for the loop: the cache may drop its own copy meanwhile.
  auto friends = friendsOf(user);
  for (const auto& [key, friendName] : *friends)
    if (router_.IsOnline(key)) router_.Send(key, protocol::EncodeFrame(make(friendName)));
}

void Hub::announceOffline(const std::string& user) {
  toOnlineFriends(user, [&](const std::string& friendName) {
    Message m;
    m.Type = std::string(types::kFriendStatus);
    m.Sender = user;
    m.Recipient = friendName;
    m.Status = "Offline";
    return m;
  });
}

// Does two jobs, told apart by the recipient: with one, it relays a key reply to that friend and
// stores nothing; without one, it saves the user's own key and presence and announces them to
// online friends.
void Hub::handlePresence(const Client& c, Message& m) {
  if (!m.Recipient.empty()) {
    // A reply to a key request: only between friends, only live, and only a key that matches
    // its fingerprint.
    auto to = friendName(c->user, m.Recipient);
    if (!to) {
      Logf("[Keys] dropped a key reply from %s to %s: not a friend", c->user.c_str(),
           LogSafe(m.Recipient).c_str());
      return;
    }
    Message out = RelayedCopy(m, *to);
    // A key that fails the check is removed together with its fingerprint, but the rest of the
    // reply still goes out.
    if (!out.PublicKey.empty() && !keyMatches(out.PublicKey, out.KeyFingerprint)) {
      out.PublicKey.clear();
      out.KeyFingerprint.clear();
    }
    if (auto frame = encodeForRelay(out)) router_.Send(NameKey(*to), std::move(*frame));
    return;
  }

  auto account = storage_.FindAccount(c->user);
  if (!account) return;
  // Starts from the stored key, so an announcement that brings none still passes on the one
  // already known.
  std::vector<std::uint8_t> key = account->publicKey;
  std::string fingerprint = account->keyFingerprint;
  if (!m.PublicKey.empty()) {
    if (keyMatches(m.PublicKey, m.KeyFingerprint)) {
      // Announcing the same key again costs no write and no log line.
      if (m.PublicKey != key) {
        storage_.SetPublicKey(c->user, m.PublicKey, m.KeyFingerprint);
        Logf("[Keys] stored the key of %s (fp: %s)", c->user.c_str(), m.KeyFingerprint.c_str());
      }
      key = m.PublicKey;
      fingerprint = m.KeyFingerprint;
    } else {
      Logf("[Keys] refused the key of %s: %s", c->user.c_str(),
           m.PublicKey.size() != 32 ? "not 32 bytes" : "fingerprint does not match");
      // Cleared for this announcement only: the stored key stays, and friends get the presence
      // without a key.
      key.clear();
      fingerprint.clear();
    }
  }
  // A status that is not a presence text is replaced by "Online" instead of refusing the
  // announcement.
  std::string presence = IsPresenceText(m.Status) ? m.Status : "Online";
  storage_.SetPresence(c->user, presence);
  std::string shown = ShownPresence(presence);
  toOnlineFriends(c->user, [&](const std::string& friendName) {
    Message p;
    p.Type = std::string(types::kPresence);
    p.Sender = c->user;
    p.Recipient = friendName;
    p.Status = shown;
    p.PublicKey = key;
    p.KeyFingerprint = fingerprint;
    return p;
  });
}

// The body is either a presence or a mood line: a presence text with an empty status changes the
// presence, and anything else, even a presence text sent with a status, is stored as the mood.
void Hub::handleStatusUpdate(const Client& c, Message& m) {
  if (IsPresenceText(m.Body) && m.Status.empty()) {
    storage_.SetPresence(c->user, m.Body);
    std::string shown = ShownPresence(m.Body);
    toOnlineFriends(c->user, [&](const std::string& friendName) {
      Message s;
      s.Type = std::string(types::kFriendStatus);
      s.Sender = c->user;
      s.Recipient = friendName;
      s.Status = shown;
      return s;
    });
    return;
  }
  if (m.Body.size() > kMaxMoodBytes) {
    Logf("[Vuruz] refused a mood line of %zu bytes from %s", m.Body.size(), c->user.c_str());
    return;
  }
  // An empty body gets this far too and replaces the previous mood with nothing.
  storage_.SetMood(c->user, m.Body);
  // The update carries the display name beside the mood; if the account is not found, it goes out
  // with an empty name.
  auto account = storage_.FindAccount(c->user);
  std::string displayName = account ? account->displayName : std::string();
  toOnlineFriends(c->user, [&](const std::string& friendName) {
    Message p;
    p.Type = std::string(types::kProfileUpdate);
    p.Sender = c->user;
    p.Recipient = friendName;
    p.Mood = m.Body;
    p.DisplayName = displayName;
    return p;
  });
}

void Hub::handleSearch(const Client& c, Message& m) {
  Message r;
  r.Type = std::string(types::kSearchResults);
  r.Recipient = c->user;
  // An empty search is answered with an empty list without asking storage.
  r.Results = m.Body.empty() ? std::vector<std::string>{}
                             : storage_.SearchUsers(m.Body, c->user, config_.limits.searchResults);
  reply(c, r);
}

void Hub::handleKeyRequest(const Client& c, Message& m) {
  if (m.Recipient.empty() || IsGroupId(m.Recipient)) return;
  // Keys go only to friends.
  auto peer = friendName(c->user, m.Recipient);
  if (!peer) {
    Logf("[Keys] ignored a key request from %s for %s: not a friend", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  Message out = RelayedCopy(m, *peer);
  // An online peer's client answers for itself, and its reply comes back through handlePresence
  // with the asker as recipient.
  if (router_.IsOnline(NameKey(*peer))) {
    router_.Send(NameKey(*peer), protocol::EncodeFrame(out));
    return;
  }
  // Offline: answer with what the peer last announced, so messages to it can be sealed too.
  if (auto account = storage_.FindAccount(*peer)) reply(c, presenceOf(*account, c->user));
}

}  // namespace velto::server
