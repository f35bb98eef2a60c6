#pragma once
// The "Contacts" tab: the names a directory search found, each with a way to ask for contact.
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/sidebar/sidebar_props.hpp"

class QVBoxLayout;
class QLabel;

namespace velto::ui {

class DirectoryResults : public QWidget {
 public:
  DirectoryResults(std::function<void(const QString&)> onSendRequest, QWidget* parent = nullptr);

  void SetEntries(const std::vector<DirectoryEntry>& entries);

 private:
  std::function<void(const QString&)> onSendRequest_;
  QVBoxLayout* rows_;
  QLabel* hint_;
};

}  // namespace velto::ui
