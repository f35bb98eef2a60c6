#pragma once
// What the sidebar shows and what it calls back; display values only.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velto::ui {

class AeroSlicer;

// One row of the Recent list.
struct SidebarContact {
  QString Username;
  QString Status;
  QString Avatar;
  QString Mood;
  QString DisplayName;
  int Unread = 0;
  QString Preview;  // the newest message of the conversation, one line; empty: none
};

// A group the user belongs to; ConvoId is its conversation name.
struct SidebarGroup {
  QString ConvoId;
  QString Name;
  int Unread = 0;
};

// One name found by a directory search.
struct DirectoryEntry {
  QString Username;
  bool Known = false;  // already a contact, or the user: no request to send
};

struct SidebarProps {
  QString Username;
  QString Status;
  QString Mood;  // not shown
  QString AvatarPath;
  std::shared_ptr<const AeroSlicer> Slicer;  // handed on, not used
  std::function<void(const QString& name)> OnChatOpen;
  std::function<void(const QString& name)> OnChatWindow;  // may be empty
  std::function<void()> OnAddFriend;
  std::function<void()> OnNewGroup;
  std::function<void(const QString& text)> OnSearch;
  std::function<void()> OnSettings;
  std::function<void()> OnProfile;
  std::function<void(const QString& number)> OnDialCall;
  std::function<void(const QString& presence)> OnStatusChange;
  std::vector<SidebarContact> RecentChats;
  bool CompactMode = false;

  std::vector<SidebarGroup> Groups;
  std::vector<DirectoryEntry> Directory;
  std::function<void(const QString& name)> OnSendFriendRequest;
  // The clock of the quick-second-selection rule; empty means steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

}  // namespace velto::ui
