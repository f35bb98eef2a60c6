/*
 * Builds one row's widgets once in the constructor, and setState then rewrites their texts,
 * progress and visibility for each stage of the transfer. The three buttons start hidden, so a new
 * row offers no action until the first setState. A click goes from the button to its own copy of
 * the matching callback from the props.
 */
#include "ui/transfers/transfer_row.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto::ui {
namespace {

QLabel* plainLabel(const char* name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  // Fixed to plain text because QLabel's default guesses the format, and a file name with tags in
  // it would be rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QPushButton* button(const QString& text, const char* name, const std::function<void()>& action) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setAccessibleName(text);
  // An explicit hide survives the parent being shown; without it the button would appear together
  // with the row.
  b->hide();
  // The lambda keeps a copy of the action, and an empty one makes the click do nothing.
  QObject::connect(b, &QPushButton::clicked, b, [action] {
    if (action) action();
  });
  return b;
}

}  // namespace

TransferRow::TransferRow(TransferRowProps props, QWidget* parent)
    : QFrame(parent), props_(std::move(props)) {
  setObjectName("transferRow");
  setFrameShape(QFrame::StyledPanel);
  setAccessibleName("File transfer");
  title_ = plainLabel("transferTitle");
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  detail_ = plainLabel("transferDetail");
  bar_ = new QProgressBar;
  bar_->setObjectName("transferProgress");
  bar_->setAccessibleName("Transfer progress");
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  bar_->setMaximumHeight(8);
  open_ = button("Open", "transferOpen", props_.OnOpen);
  folder_ = button("Show in folder", "transferShowInFolder", props_.OnShowInFolder);
  cancel_ = button("Cancel", "transferCancel", props_.OnCancel);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addStretch(1);
  buttons->addWidget(open_);
  buttons->addWidget(folder_);
  buttons->addWidget(cancel_);
  // Installed on the row itself, so the labels, the bar and the buttons become its children and
  // are deleted with it.
  auto* box = new QVBoxLayout(this);
  box->addWidget(title_);
  box->addWidget(bar_);
  box->addWidget(detail_);
  box->addLayout(buttons);
}

void TransferRow::setState(const QString& title, const QString& detail, int percent, bool canCancel,
                           bool canOpen) {
  title_->setText(title);
  detail_->setText(detail);
  // The row and its bar say where the transfer stands, not only what they are.
  setAccessibleName(QStringLiteral("File transfer: ") + title +
                    (detail.isEmpty() ? QString() : QStringLiteral(", ") + detail));
  // A negative percent hides the bar but leaves its last value in place; 0 shows an empty bar.
  bar_->setVisible(percent >= 0);
  if (percent >= 0) {
    bar_->setValue(percent);
    bar_->setAccessibleName(QStringLiteral("Transfer progress: %1%").arg(percent));
  }
  cancel_->setVisible(canCancel);
  open_->setVisible(canOpen);
  folder_->setVisible(canOpen);
}

}  // namespace velto::ui
