#pragma once
// The sidebar's virtual contact list: rows are painted by index from one template (avatar,
// name, unread badge), so only what is visible costs anything.
#include <QListView>
#include <QString>
#include <functional>
#include <vector>

#include "ui/sidebar/repeat_selection.hpp"

namespace velto::ui {

struct ContactRow {
  QString Key;    // what the callbacks get: a user name or a conversation id
  QString Label;  // what the row shows
  QString Status;
  QString Avatar;
  int Unread = 0;
  bool Group = false;  // drawn with the group's initial instead of an avatar
  QString Preview;     // a line under the name (the newest message); empty: the name alone
};

class ContactListView : public QListView {
 public:
  enum Role {
    StatusRole = Qt::UserRole + 1,
    AvatarRole,
    UnreadRole,
    GroupRole,
    KeyRole,
    PreviewRole
  };

  ContactListView(int avatarSize, std::function<RepeatSelection::Clock::time_point()> now,
                  QWidget* parent = nullptr);

  // Replaces the rows; the same number of rows is updated in place.
  void SetRows(std::vector<ContactRow> rows);
  // One row changed; nothing else is touched. An index out of range changes nothing.
  void SetRow(int i, ContactRow row);
  // The row at from moves to index to, the others keep their order.
  void MoveRow(int from, int to);
  int RowCount() const;
  const ContactRow& Row(int i) const;
  int AvatarSize() const { return avatarSize_; }
  // Runs after every selection, with the row and whether it was a quick repeat.
  void SetOnSelect(std::function<void(int row, bool repeated)> onSelect) {
    onSelect_ = std::move(onSelect);
  }

 private:
  void selected(int row);

  int avatarSize_;
  RepeatSelection rule_;
  std::function<void(int, bool)> onSelect_;
};

}  // namespace velto::ui
