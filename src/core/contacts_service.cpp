/*
 * Keeps an in-memory copy of the contact list beside the database, along with request and search
 * lists that live in memory only. Contact changes are written to the store first; a status or
 * profile change then patches the one cached entry, while an added or removed contact rebuilds the
 * list through loadFriends. One mutex guards the four lists, and it is released before subscribers
 * are called, so a subscriber may call back into the service. Outgoing envelopes leave through the
 * send link.
 */
#include "core/contacts_service.hpp"

#include <set>

#include <algorithm>

#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "store/contacts.hpp"

namespace velto::app {

namespace types = protocol::types;

ContactsService::ContactsService(store::Database& db, PresenceState& presence, Links links)
    : db_(db), presence_(presence), links_(std::move(links)) {}

void ContactsService::send(protocol::VuruzMessage m) {
  // Without a send link the envelope is dropped silently; callers get no sign of it.
  if (links_.send) links_.send(std::move(m));
}

void ContactsService::loadFriends() {
  // The echo entry is put in before the query, so it heads the list and is its only entry when the
  // query fails.
  std::vector<FriendInfo> list{EchoEntry()};
  auto result = store::QueryFriendList(db_);
  if (!result.error.empty()) {
    Logf("[DB] loadFriends: %s", result.error.c_str());
  } else {
    for (const auto& row : result.rows)
      list.push_back(
          FriendInfo{row.name, PresenceText(row.availability), "", row.mood, row.displayName});
  }
  {
    // The query ran without the lock, which covers just the swap. It must end before listReloaded,
    // because a subscriber calling friends() would lock the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    friends_ = std::move(list);
  }
  listReloaded();
}

void ContactsService::updateFriendStatus(const std::string& user, const std::string& presence) {
  store::UpdateAvailability(db_, user, PresenceCode(presence));
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(friends_.begin(), friends_.end(),
                           [&](const FriendInfo& f) { return f.Username == user; });
    // A user who is not in the cached list gets no entry and no entryChanged, though the store
    // call has already been made.
    if (it == friends_.end()) return;
    it->Status = presence;
  }
  entryChanged(user);
}

void ContactsService::updateFriendProfile(const std::string& user, const std::string& displayName,
                                          const std::string& mood) {
  store::UpdateContactProfile(db_, user, displayName, mood);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(friends_.begin(), friends_.end(),
                           [&](const FriendInfo& f) { return f.Username == user; });
    if (it == friends_.end()) return;
    it->DisplayName = displayName;
    it->Mood = mood;
  }
  entryChanged(user);
}

std::string ContactsService::getFriendAvatar(const std::string& user) {
  auto bytes = store::QueryContactPicture(db_, user);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<FriendInfo> ContactsService::friends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return friends_;
}

void ContactsService::receiveFriendRequest(const std::string& requester) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Duplicates are kept: two requests from one name make two entries in each list, and one
    // answer takes out one of each.
    pending_.push_back(requester);
    unoffered_.push_back(requester);
  }
  requestsWaiting();
}

void ContactsService::replacePendingRequests(std::vector<std::string> requesters) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied first, moved second; the other way round pending_ would copy a moved-from vector.
    pending_ = requesters;
    unoffered_ = std::move(requesters);
  }
  requestsWaiting();
}

std::vector<std::string> ContactsService::takeUnoffered() {
  std::lock_guard<std::mutex> lock(mu_);
  // Read and emptied under one lock, so two callers cannot both get the same entry. pending_ keeps
  // the request until it is answered.
  return std::exchange(unoffered_, {});
}

std::vector<std::string> ContactsService::pendingInbound() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

void ContactsService::answerFriendRequest(const std::string& requester, bool accept) {
  protocol::VuruzMessage m;
  m.Type = accept ? types::kFriendAccept : types::kFriendReject;
  m.Sender = requester;
  send(std::move(m));
  if (accept) {
    store::InsertContact(db_, requester);
    loadFriends();
  }
  // Locked only now, since loadFriends above takes mu_ itself. Clearing unoffered_ too keeps an
  // answered request from being offered later.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* list : {&pending_, &unoffered_}) {
    auto it = std::find(list->begin(), list->end(), requester);
    if (it != list->end()) list->erase(it);
  }
}

bool ContactsService::sendFriendRequest(const std::string& name) {
  if (name.empty()) return false;
  protocol::VuruzMessage m;
  m.Type = types::kFriendRequest;
  m.Sender = links_.username ? links_.username() : std::string();
  m.Recipient = name;
  send(std::move(m));
  return true;
}

void ContactsService::removeContact(const std::string& user) {
  store::DeleteContact(db_, user);
  loadFriends();
  contactRemoved(user);
}

void ContactsService::addAcceptedContact(const std::string& user) {
  store::InsertContact(db_, user);
  loadFriends();
}

void ContactsService::restoreFriendList(const std::vector<std::string>& serverFriends) {
  // The set drops duplicate names. With a and b from the server and b and c stored, c is deleted,
  // a is inserted and b is left alone; an empty server list deletes every stored contact.
  const std::set<std::string> wanted(serverFriends.begin(), serverFriends.end());
  auto stored = store::QueryFriendList(db_);
  if (!stored.error.empty()) return;  // nothing to compare against: change nothing
  std::set<std::string> have;
  std::vector<std::string> gone;
  for (const auto& row : stored.rows) {
    have.insert(row.name);
    if (!wanted.count(row.name)) {
      store::DeleteContact(db_, row.name);
      gone.push_back(row.name);
    }
  }
  for (const std::string& name : wanted)
    if (!name.empty() && !have.count(name)) store::InsertContact(db_, name);
  loadFriends();
  // Announced after the reload, so a subscriber that reads friends() gets the rebuilt list.
  for (const std::string& name : gone) contactRemoved(name);
}

void ContactsService::setDiscovered(std::vector<std::string> names) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    discovered_ = std::move(names);
  }
  discoveredChanged();
}

std::vector<std::string> ContactsService::discovered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return discovered_;
}

void ContactsService::updateStatus(const std::string& presence) {
  presence_.setStatus(presence);
  protocol::VuruzMessage m;
  m.Type = types::kStatusUpdate;
  m.Sender = links_.username ? links_.username() : std::string();
  m.Body = presence;
  send(std::move(m));
  if (links_.notifyOwnStatus) links_.notifyOwnStatus("Velto", "Status changed to " + presence);
  entryChanged(std::string());
}

}  // namespace velto::app
