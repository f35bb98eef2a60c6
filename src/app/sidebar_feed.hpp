#pragma once
// Keeps one sidebar current from the typed UI events: a new message moves its conversation to
// the top of the Recent list with its preview, an unread count or a contact's presence changes
// that one row. The store is read only when the whole state is stale. A child of the sidebar,
// so its subscription ends when the sidebar goes. UI thread only.
#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_events.hpp"
#include "core/friend_info.hpp"
#include "ui/sidebar/sidebar_props.hpp"

namespace velto::ui {
class VeltoSidebar;
}

namespace velto::app {

class SidebarFeed : public QObject {
 public:
  // Where the feed looks up what an event names; none of these read the store.
  struct Sources {
    std::function<std::optional<FriendInfo>(const std::string& user)> contact;
    std::function<int(const std::string& chat)> unread;
    std::function<std::string()> me;
    // Everything again, from the store (ViewsStale).
    std::function<void()> reload;
    // A contact's presence changed (the "Online Now" lists follow).
    std::function<void()> contactsChanged;
  };

  SidebarFeed(ui::VeltoSidebar* sidebar, UiEvents& events, Sources sources);

  // The rows as the sidebar shows them now (after a full read).
  void reset(std::vector<ui::SidebarContact> recent, std::vector<ui::SidebarGroup> groups);

  // One line of a message for the list: the user's own are marked, line breaks become spaces.
  static QString PreviewLine(const std::string& author, const std::string& body,
                             const std::string& me);

 private:
  void apply(const UiEventBatch& batch);
  void messageAdded(const MessageAdded& e, const std::string& me);
  void unreadChanged(const std::string& chat);
  bool contactChanged(const std::string& user);
  int recentIndex(const std::string& name) const;

  ui::VeltoSidebar* sidebar_;
  Sources sources_;
  std::vector<ui::SidebarContact> recent_;
  std::vector<ui::SidebarGroup> groups_;
  Subscription subscription_;
};

}  // namespace velto::app
