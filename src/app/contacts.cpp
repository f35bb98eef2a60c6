// The friend list mirrored from the store, presence, and friend requests.
#include <QSystemTrayIcon>

#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "store/contacts.hpp"

namespace velto::app {

namespace {
// Changes to the lists happen on the UI thread; callers already there need no hop.
void onUiNow(std::function<void()> fn) {
  // The check lets a caller on the UI thread see its change as soon as the call returns. From
  // another thread the work is only queued, so the caller must not expect Friends to be updated
  // yet.
  if (onUiThread()) {
    fn();
  } else {
    onUi(std::move(fn));
  }
}
}  // namespace

// Rebuilds the list from the store with the echo entry first. If the query fails, the error is
// logged and the echo entry alone becomes the list.
void VeltoApp::loadFriends() {
  std::vector<FriendInfo> list{EchoEntry()};
  auto result = store::QueryFriendList(*DB);
  if (!result.error.empty()) {
    Logf("[DB] loadFriends: %s", result.error.c_str());
  } else {
    for (const auto& row : result.rows)
      list.push_back(
          FriendInfo{row.name, PresenceText(row.availability), "", row.mood, row.displayName});
  }
  // The finished list is moved into the closure, so the query stays on the calling thread and only
  // the assignment and the refreshes run on the UI thread.
  onUiNow([this, list = std::move(list)] {
    Friends = list;
    if (Shell.refreshContactList) Shell.refreshContactList();
    if (Shell.refreshSidebar) Shell.refreshSidebar();
  });
}

// The store is written first, on the calling thread, whether or not the user is in Friends. The
// in-memory pass stops at the first match, and an unknown user causes no refresh.
void VeltoApp::updateFriendStatus(const std::string& user, const std::string& presence) {
  store::UpdateAvailability(*DB, user, PresenceCode(presence));
  onUiNow([this, user, presence] {
    for (FriendInfo& f : Friends) {
      if (f.Username != user) continue;
      f.Status = presence;
      if (Shell.refreshSidebar) Shell.refreshSidebar();
      return;
    }
  });
}

void VeltoApp::updateFriendProfile(const std::string& user, const std::string& displayName,
                                   const std::string& mood) {
  store::UpdateContactProfile(*DB, user, displayName, mood);
  onUiNow([this, user, displayName, mood] {
    for (FriendInfo& f : Friends) {
      if (f.Username != user) continue;
      f.DisplayName = displayName;
      f.Mood = mood;
      if (Shell.refreshSidebar) Shell.refreshSidebar();
      return;
    }
  });
}

// Touches the Shell callbacks directly without onUiNow, so it has to be called on the UI thread.
void VeltoApp::updateStatus(const std::string& presence) {
  Presence.setStatus(presence);
  protocol::VuruzMessage m;
  m.Type = "status_update";
  m.Sender = username();
  m.Body = presence;
  SendMessage(std::move(m));
  if (tray_ != nullptr) notify("Velto", "Status changed to " + presence);
  if (Shell.refreshSidebar) Shell.refreshSidebar();
}

std::string VeltoApp::getFriendAvatar(const std::string& user) {
  auto bytes = store::QueryContactPicture(*DB, user);
  return std::string(bytes.begin(), bytes.end());
}

// On the UI thread, from the request dialog.
void VeltoApp::answerFriendRequest(const std::string& requester, bool accept) {
  // The envelope names the requester in Sender, for an acceptance and a rejection alike. Only an
  // acceptance writes to the store and reloads the list.
  protocol::VuruzMessage m;
  m.Type = accept ? "friend_accept" : "friend_reject";
  m.Sender = requester;
  SendMessage(std::move(m));
  if (accept) {
    store::InsertContact(*DB, requester);
    loadFriends();
  }
  // Removes one entry per answer, so a requester listed twice stays pending once. The break is
  // also needed because erase invalidates the iterator.
  for (auto it = PendingInbound.begin(); it != PendingInbound.end(); ++it) {
    if (*it == requester) {
      PendingInbound.erase(it);
      break;
    }
  }
}

bool VeltoApp::sendFriendRequest(const std::string& name) {
  if (name.empty()) return false;
  protocol::VuruzMessage m;
  m.Type = "friend_request";
  m.Sender = username();
  m.Recipient = name;
  SendMessage(std::move(m));
  return true;
}

}  // namespace velto::app
