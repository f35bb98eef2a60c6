/*
 * Lays out one tile on a filled, outlined panel: the icon in a padded box on the left, the title
 * over its description on the right, with the text taking the spare width.
 */
#include "ui/home/home_tile.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/home/filled_panel.hpp"
#include "ui/home/home_label.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/widgets/fitted_picture.hpp"

namespace velto::ui {

namespace {
const QColor kFill(245, 250, 255, 255);
const QColor kOutline(200, 220, 240, 255);
constexpr int kIcon = 32;
}  // namespace

QWidget* createHomeTile(const QString& title, const QString& description, const QIcon& icon,
                        QWidget* parent) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* tile = new FilledPanel(kFill, kOutline, parent);
  tile->setObjectName(QStringLiteral("homeTile"));
  auto* row = new QHBoxLayout(tile);
  // With a padding of 8 the panel keeps 16 units clear on each side, and the icon gets 8 more from
  // its own box.
  row->setContentsMargins(2 * pad, 2 * pad, 2 * pad, 2 * pad);
  row->setSpacing(pad);

  // Drawn at twice the size so the picture stays sharp when the tile grows.
  auto* picture = new FittedPicture(icon.pixmap(2 * kIcon, 2 * kIcon), QSize(kIcon, kIcon), tile);
  auto* pictureBox = new QVBoxLayout;
  pictureBox->setContentsMargins(pad, pad, pad, pad);
  pictureBox->addWidget(picture, 0, Qt::AlignCenter);
  row->addLayout(pictureBox);

  auto* text = new QVBoxLayout;
  text->setSpacing(pad);
  // The stretches above and below the text are equal, so it stays vertically centred in a taller
  // tile.
  text->addStretch(1);
  text->addWidget(NewHomeLabel(title, TextStyle::Bold, 0, tile));
  QLabel* detail = NewHomeLabel(description, TextStyle::Regular, 0, tile);
  detail->setWordWrap(true);
  text->addWidget(detail);
  text->addStretch(1);
  row->addLayout(text, 1);
  return tile;
}

}  // namespace velto::ui
