#pragma once
// Contacts and presence: the friend list mirrored from the store, the requests waiting for an
// answer, the last directory search, and the user's own presence choice. Safe from any thread:
// one lock guards the lists, and the windows read copies. Changes are published to subscribers
// on the thread that made them; the application object carries them to the UI thread. Links no
// Qt.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/friend_info.hpp"
#include "core/idle_presence.hpp"
#include "core/observers.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}

namespace velto::app {

class ContactsService {
 public:
  struct Links {
    std::function<void(protocol::VuruzMessage)> send;
    std::function<std::string()> username;
    // Set only where a tray exists: the notification of a presence chosen from it.
    std::function<void(const std::string& title, const std::string& text)> notifyOwnStatus;
  };

  ContactsService(store::Database& db, PresenceState& presence, Links links);

  // ---- the friend list ----
  void loadFriends();
  void updateFriendStatus(const std::string& user, const std::string& presence);
  void updateFriendProfile(const std::string& user, const std::string& displayName,
                           const std::string& mood);
  std::string getFriendAvatar(const std::string& user);
  std::vector<FriendInfo> friends() const;

  // ---- friend requests ----
  // An inbound request: kept until answered, and waiting to be offered to the user.
  void receiveFriendRequest(const std::string& requester);
  // The unanswered requests the server holds, at sign-in: they replace the list.
  void replacePendingRequests(std::vector<std::string> requesters);
  // The requests not offered yet, in order of arrival; each is handed out once.
  std::vector<std::string> takeUnoffered();
  std::vector<std::string> pendingInbound() const;
  // Sends the answer; accepting stores the contact and reloads the list. The first entry of
  // the requester leaves the pending list.
  void answerFriendRequest(const std::string& requester, bool accept);
  // "Send Request"; false when nothing was sent (empty name).
  bool sendFriendRequest(const std::string& name);
  // Deletes the contact (removed by the server) and reloads the list.
  void removeContact(const std::string& user);
  // Stores the contact who accepted a request and reloads the list.
  void addAcceptedContact(const std::string& user);
  // The account's friends as the server knows them (at sign-in): friends missing here are
  // stored, contacts the server no longer counts as friends are removed, then one reload.
  // Quietly: no sound, no notification.
  void restoreFriendList(const std::vector<std::string>& serverFriends);

  // ---- directory search ----
  void setDiscovered(std::vector<std::string> names);
  std::vector<std::string> discovered() const;

  // ---- own presence ----
  // The presence chosen from the tray: kept, announced, and (with a tray) notified.
  void updateStatus(const std::string& presence);

  // The list was reloaded as a whole.
  Observers<> listReloaded;
  // One entry (the contact's name), or the own presence (an empty name), changed.
  Observers<std::string> entryChanged;
  // New search results.
  Observers<> discoveredChanged;
  // Requests are waiting to be offered.
  Observers<> requestsWaiting;
  // A contact is gone (removed by the server, or no longer its friend at sign-in).
  Observers<std::string> contactRemoved;

 private:
  void send(protocol::VuruzMessage m);

  store::Database& db_;
  PresenceState& presence_;
  Links links_;
  mutable std::mutex mu_;
  std::vector<FriendInfo> friends_;
  std::vector<std::string> pending_;
  std::vector<std::string> unoffered_;
  std::vector<std::string> discovered_;
};

}  // namespace velto::app
