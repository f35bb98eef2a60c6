/*
 * Shows either a placeholder text or a list of online contacts, never both. SetEntries replaces
 * all rows and switches between the two; the constructor calls it with nothing to start on the
 * placeholder.
 */
#include "ui/main_window/online_now_list.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/sidebar/contact_list.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {
constexpr int kAvatarSize = 24;
// Past this many rows the list scrolls.
constexpr int kVisibleRows = 8;
}  // namespace

OnlineNowList::OnlineNowList(std::function<void(const QString&)> onOpen, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("onlineNowList"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  empty_ = new QLabel(QStringLiteral("No contacts online"), this);
  empty_->setTextFormat(Qt::PlainText);
  box->addWidget(empty_);
  list_ = new ContactListView(kAvatarSize, {}, this);
  list_->setObjectName(QStringLiteral("onlineNowRows"));
  list_->SetOnSelect([this, onOpen = std::move(onOpen)](int row, bool repeated) {
    // A choice flagged as repeated is ignored, so it does not reach onOpen.
    if (!repeated && onOpen) onOpen(list_->Row(row).Key);
  });
  box->addWidget(list_);
  SetEntries({});
}

void OnlineNowList::SetEntries(const std::vector<OnlineNowEntry>& entries) {
  std::vector<ContactRow> rows;
  rows.reserve(entries.size());
  for (const OnlineNowEntry& e : entries)
    rows.push_back({e.Username, e.Username, e.Status, e.Avatar, 0, false});
  // Taken before the rows are moved away. It caps the height only: 12 entries give a list 8 rows
  // high that is still handed all 12.
  const int shown = std::min(int(rows.size()), kVisibleRows);
  list_->SetRows(std::move(rows));
  empty_->setVisible(shown == 0);
  list_->setVisible(shown > 0);
  list_->setFixedHeight(shown * (kAvatarSize + ThemeSize("padding")) + 2);
}

}  // namespace velto::ui
