#pragma once
// The contacts who are online, for the home view's "Online Now" column; a choice opens the
// conversation.
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;

namespace velto::ui {

class ContactListView;

struct OnlineNowEntry {
  QString Username;
  QString Status;
  QString Avatar;
};

class OnlineNowList : public QWidget {
 public:
  explicit OnlineNowList(std::function<void(const QString& name)> onOpen,
                         QWidget* parent = nullptr);

  // An empty list shows "No contacts online".
  void SetEntries(const std::vector<OnlineNowEntry>& entries);
  ContactListView* List() const { return list_; }

 private:
  ContactListView* list_;
  QLabel* empty_;
};

}  // namespace velto::ui
