#pragma once
// The main window's left side: the user's own header with the status selector, the search
// field, the three action buttons and the tabs "Recent", "Contacts" and "Dial".
#include <QWidget>
#include <vector>

#include "ui/sidebar/sidebar_props.hpp"

class QComboBox;
class QTabWidget;
class QLabel;

namespace velto::ui {

class ContactListView;
class DirectoryResults;

class VeltoSidebar : public QWidget {
 public:
  enum Tab { kRecentTab = 0, kContactsTab = 1, kDialTab = 2 };

  explicit VeltoSidebar(SidebarProps props, QWidget* parent = nullptr);

  // Refreshes: the rows are updated by index, nothing else is rebuilt.
  void SetRecentChats(const std::vector<SidebarContact>& entries);
  void SetGroups(const std::vector<SidebarGroup>& groups);
  // One row changes, or moves to another place; the rest of the list stays as it is.
  void SetRecentChat(int index, const SidebarContact& entry);
  void MoveRecentChat(int from, int to);
  void SetGroup(int index, const SidebarGroup& group);
  void SetDirectory(const std::vector<DirectoryEntry>& entries);
  void ShowTab(Tab tab);
  // Shows the user's presence as it now is in the selector (and the header's dot), without
  // announcing it again; a text that is none of the choices shows the placeholder.
  void SetStatus(const QString& presence);

  ContactListView* ContactList() const { return contacts_; }
  ContactListView* GroupList() const { return groups_; }
  bool Compact() const { return props_.CompactMode; }

 private:
  QWidget* buildHeader();
  QWidget* buildRecentPage();
  void open(const QString& key, bool repeated);

  SidebarProps props_;
  ContactListView* contacts_ = nullptr;
  ContactListView* groups_ = nullptr;
  QLabel* groupsTitle_ = nullptr;
  DirectoryResults* directory_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QComboBox* selector_ = nullptr;
  QWidget* headerAvatar_ = nullptr;
  QWidget* headerPicture_ = nullptr;
};

VeltoSidebar* NewVeltoSidebar(SidebarProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
