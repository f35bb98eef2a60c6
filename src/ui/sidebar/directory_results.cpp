/*
 * Lists search results in a scrolling column, one row with a name and a request button for each
 * entry. SetEntries throws the old rows away and builds new ones, so a button's "Request Sent"
 * state lasts until the next call. The hint shows whenever the list is empty.
 */
#include "ui/sidebar/directory_results.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

DirectoryResults::DirectoryResults(std::function<void(const QString&)> onSendRequest,
                                   QWidget* parent)
    : QWidget(parent), onSendRequest_(std::move(onSendRequest)) {
  const int pad = ThemeSize("padding");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(pad, pad, pad, pad);
  outer->setSpacing(pad);

  auto* title = new QLabel(QStringLiteral("Global Mesh Directory"), this);
  title->setTextFormat(Qt::PlainText);
  outer->addWidget(title);

  hint_ = new QLabel(QStringLiteral("Type a name in the search field and press Enter."), this);
  hint_->setObjectName(QStringLiteral("directoryHint"));
  hint_->setTextFormat(Qt::PlainText);
  hint_->setWordWrap(true);
  hint_->setFont(ThemeFont(TextStyle::Italic, ThemeSize("helperText")));
  hint_->setForegroundRole(QPalette::PlaceholderText);
  outer->addWidget(hint_);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  rows_ = new QVBoxLayout(content);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(pad / 2);
  // The stretch pushes the rows to the top. It stays the last item for good, and SetEntries relies
  // on that.
  rows_->addStretch(1);
  scroll->setWidget(content);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll, 1);
}

void DirectoryResults::SetEntries(const std::vector<DirectoryEntry>& entries) {
  // Stops at the one item left, the stretch. A layout item does not own its widget, so both are
  // disposed of; the widget goes later, because this call may come from inside a click on one of
  // these very rows.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (item->widget() != nullptr) item->widget()->deleteLater();
    delete item;
  }
  hint_->setVisible(entries.empty());
  const int pad = ThemeSize("padding");
  int at = 0;
  for (const DirectoryEntry& e : entries) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("directoryRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(pad);
    auto* name = new QLabel(e.Username, row);
    name->setTextFormat(Qt::PlainText);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(name, 1);
    auto* send = new QPushButton(ThemeIcon(QStringLiteral("contentAdd")),
                                 QStringLiteral("Send Request"), row);
    send->setEnabled(!e.Known);
    if (e.Known) send->setToolTip(QStringLiteral("Already in your contacts"));
    // The name is copied into the handler, as the entries belong to the caller and may be gone by
    // the time of the click.
    QObject::connect(send, &QPushButton::clicked, send, [this, send, user = e.Username] {
      // Disabled before the callback runs, so a second click on this row cannot send the request
      // again.
      send->setEnabled(false);
      send->setText(QStringLiteral("Request Sent"));
      if (onSendRequest_) onSendRequest_(user);
    });
    h->addWidget(send);
    // Inserting at 0, 1, 2 and so on keeps the entries' order and leaves the stretch behind them.
    rows_->insertWidget(at++, row);
  }
}

}  // namespace velto::ui
