// Presence, mood lines, keys and the user directory. Called with the hub's lock held.
#include "common/log.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "server/hub.hpp"
#include "server/log_text.hpp"
#include "server/validation.hpp"

namespace velto::server {

namespace {
// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxMoodBytes = 4096;
}  // namespace

// Combines the stored account with the router's live view: someone without a connection shows as
// "Offline" whatever presence was saved. The key and fingerprint are included either way.
Hub::Message Hub::presenceOf(const Account& of, const std::string& to) const {
  Message m;
  m.Type = "presence";
  m.Sender = of.name;
  m.Recipient = to;
  m.Status = isOnline(of.name) ? ShownPresence(of.presence) : "Offline";
  m.PublicKey = of.publicKey;
  m.KeyFingerprint = of.keyFingerprint;
  return m;
}

// Builds a separate envelope for each friend who is online, since the recipient differs. Offline
// friends are skipped and nothing is queued; they get current presence when they sign in.
void Hub::toOnlineFriends(const std::string& user,
                          const std::function<Message(const std::string&)>& make) {
  for (const auto& friendName : storage_.FriendsOf(user))
    if (isOnline(friendName)) deliver(friendName, make(friendName));
}

// Serves two purposes, told apart by the recipient. With one, it is passed on to that friend;
// without one, it is the user's own announcement, which is stored and sent to the friends who are
// online.
void Hub::handlePresence(const Client& c, Message& m) {
  if (!m.Recipient.empty()) {
    // A reply to a key request: only between friends, only live.
    auto to = storage_.FindAccount(m.Recipient);
    if (!to || !storage_.AreFriends(c->user, to->name)) {
      Logf("[Keys] dropped a key reply from %s to %s: not a friend", c->user.c_str(),
           LogSafe(m.Recipient).c_str());
      return;
    }
    m.Recipient = to->name;
    deliver(to->name, m);
    return;
  }

  auto account = storage_.FindAccount(c->user);
  if (!account) return;
  // Starts from the stored key, so an announcement that carries none still gives friends the last
  // known one.
  std::vector<std::uint8_t> key = account->publicKey;
  std::string fingerprint = account->keyFingerprint;
  if (!m.PublicKey.empty()) {
    // A key is taken only if it has 32 bytes and the fingerprint sent along matches the one
    // computed from it. An unchanged key is not written again.
    if (m.PublicKey.size() == 32 && e2ee::Fingerprint(m.PublicKey) == m.KeyFingerprint) {
      if (m.PublicKey != key) {
        storage_.SetPublicKey(c->user, m.PublicKey, m.KeyFingerprint);
        Logf("[Keys] stored the key of %s (fp: %s)", c->user.c_str(), m.KeyFingerprint.c_str());
      }
      key = m.PublicKey;
      fingerprint = m.KeyFingerprint;
    } else {
      Logf("[Keys] refused the key of %s: %s", c->user.c_str(),
           m.PublicKey.size() != 32 ? "not 32 bytes" : "fingerprint does not match");
      // A refused key leaves the stored one untouched, but this announcement goes out without any
      // key.
      key.clear();
      fingerprint.clear();
    }
  }
  // Text that is not a known presence counts as "Online". The value is stored as chosen, while
  // friends receive what ShownPresence makes of it.
  std::string presence = IsPresenceText(m.Status) ? m.Status : "Online";
  storage_.SetPresence(c->user, presence);
  std::string shown = ShownPresence(presence);
  toOnlineFriends(c->user, [&](const std::string& friendName) {
    Message p;
    p.Type = "presence";
    p.Sender = c->user;
    p.Recipient = friendName;
    p.Status = shown;
    p.PublicKey = key;
    p.KeyFingerprint = fingerprint;
    return p;
  });
}

// The body decides the meaning: a presence word with an empty Status sets the presence, anything
// else is a mood line. The same word with a Status filled in is therefore stored as a mood.
void Hub::handleStatusUpdate(const Client& c, Message& m) {
  if (IsPresenceText(m.Body) && m.Status.empty()) {
    storage_.SetPresence(c->user, m.Body);
    std::string shown = ShownPresence(m.Body);
    toOnlineFriends(c->user, [&](const std::string& friendName) {
      Message s;
      s.Type = "friend_status";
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
  storage_.SetMood(c->user, m.Body);
  auto account = storage_.FindAccount(c->user);
  std::string displayName = account ? account->displayName : std::string();
  toOnlineFriends(c->user, [&](const std::string& friendName) {
    Message p;
    p.Type = "profile_update";
    p.Sender = c->user;
    p.Recipient = friendName;
    p.Mood = m.Body;
    p.DisplayName = displayName;
    return p;
  });
}

void Hub::handleSearch(const Client& c, Message& m) {
  Message r;
  r.Type = "search_results";
  r.Recipient = c->user;
  // An empty query is answered with an empty list without asking storage, so it cannot list the
  // whole directory.
  r.Results = m.Body.empty() ? std::vector<std::string>{}
                             : storage_.SearchUsers(m.Body, c->user, config_.limits.searchResults);
  reply(c, r);
}

void Hub::handleKeyRequest(const Client& c, Message& m) {
  if (m.Recipient.empty() || IsGroupId(m.Recipient)) return;
  auto peer = storage_.FindAccount(m.Recipient);
  if (!peer) return;
  // Keys go only to friends.
  if (!storage_.AreFriends(c->user, peer->name)) {
    Logf("[Keys] ignored a key request from %s for %s: not a friend", c->user.c_str(),
         peer->name.c_str());
    return;
  }
  m.Recipient = peer->name;
  // An online peer gets the request and answers for itself, with a presence envelope that comes
  // back through handlePresence.
  if (deliver(peer->name, m)) return;
  // Offline: answer with what the peer last announced, so messages to it can be sealed too.
  Message p = presenceOf(*peer, c->user);
  reply(c, p);
}

}  // namespace velto::server
