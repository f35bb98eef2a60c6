/*
 * Shows the user's presence as an icon and a text in the middle of a row. The constructor builds
 * both empty and then calls setPresence, which also serves later changes, so text and icon come
 * from the same string. The slicer is kept for those later lookups.
 */
#include "ui/home/status_row.hpp"

#include <QHBoxLayout>
#include <QIcon>

#include "ui/home/home_label.hpp"
#include "ui/sprites/status_icon.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/widgets/fitted_picture.hpp"

namespace velto::ui {

namespace {
constexpr int kCell = 16;
constexpr int kIcon = 14;
}  // namespace

QString HomeStatusText(const QString& presence) {
  return presence.isEmpty() ? QStringLiteral("Online") : presence;
}

// With a sheet, the result is a null pixmap when there is no icon for the text or its data does
// not load as PNG.
QPixmap HomeStatusIcon(const SlicerPtr& slicer, const QString& shown) {
  if (!slicer) return ThemeIcon(QStringLiteral("question")).pixmap(kIcon, kIcon);
  QPixmap icon;
  if (auto slice = GetStatusIcon(slicer, shown)) icon.loadFromData(slice->png, "PNG");
  return icon;
}

StatusRow::StatusRow(const QString& presence, SlicerPtr slicer, QWidget* parent)
    : QWidget(parent), slicer_(std::move(slicer)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(ThemeSize(QStringLiteral("padding")));

  // The picture keeps at least 14 x 14 and sits centred in a 16 x 16 cell.
  auto* cell = new QWidget(this);
  cell->setFixedSize(kCell, kCell);
  auto* cellLayout = new QHBoxLayout(cell);
  // (16 - 14) / 2 leaves 1 unit on each side.
  const int inset = (kCell - kIcon) / 2;
  cellLayout->setContentsMargins(inset, inset, inset, inset);
  icon_ = new FittedPicture(QPixmap(), QSize(kIcon, kIcon), cell);
  icon_->setObjectName(QStringLiteral("homeStatusIcon"));
  cellLayout->addWidget(icon_);

  label_ = NewHomeLabel(QString(), TextStyle::Bold, 0, this);
  label_->setObjectName(QStringLiteral("homeStatus"));
  label_->setAlignment(Qt::AlignCenter);

  row->addStretch(1);
  row->addWidget(cell, 0, Qt::AlignVCenter);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // Comes last because it writes to label_ and icon_, which must exist by now.
  setPresence(presence);
}

void StatusRow::setPresence(const QString& presence) {
  const QString shown = HomeStatusText(presence);
  label_->setText(shown);
  icon_->setPicture(HomeStatusIcon(slicer_, shown));
}

}  // namespace velto::ui
