#pragma once
// One file being sent or received, as a row in the conversation: what and how far (a progress
// bar with sizes and rate), then "Open" and "Show in folder" once a received file is saved, or
// "Cancel" while a file is being sent.
#include <QFrame>
#include <QString>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velto::ui {

struct TransferRowProps {
  std::function<void()> OnOpen;
  std::function<void()> OnShowInFolder;
  std::function<void()> OnCancel;
};

// Children: labels "transferTitle" and "transferDetail", the bar "transferProgress", buttons
// "transferOpen", "transferShowInFolder", "transferCancel".
class TransferRow : public QFrame {
 public:
  explicit TransferRow(TransferRowProps props, QWidget* parent = nullptr);

  // percent -1 hides the bar. Texts are shown as plain text.
  void setState(const QString& title, const QString& detail, int percent, bool canCancel,
                bool canOpen);

 private:
  TransferRowProps props_;
  QLabel* title_;
  QLabel* detail_;
  QProgressBar* bar_;
  QPushButton* open_;
  QPushButton* folder_;
  QPushButton* cancel_;
};

}  // namespace velto::ui
