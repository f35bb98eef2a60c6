/*
 * Builds a card with a head row of avatar, name and caption above a detail text, all on a filled
 * and outlined panel. One padding value from the theme sets the margins and the spacing. The texts
 * are set once, and nothing here updates them later.
 */
#include "ui/home/activity_card.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/avatars/avatar_with_status.hpp"
#include "ui/home/filled_panel.hpp"
#include "ui/home/home_label.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {
const QColor kFill(255, 255, 255, 255);
// Black at an alpha of 20 out of 255, about 8 percent opaque.
const QColor kOutline(0, 0, 0, 20);
constexpr int kAvatar = 32;
}  // namespace

QWidget* createActivityCard(const QString& name, const QString& picturePath, const QString& caption,
                            const QString& detail, QWidget* parent) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* card = new FilledPanel(kFill, kOutline, parent);
  card->setObjectName(QStringLiteral("homeActivityCard"));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(pad);

  auto* head = new QHBoxLayout;
  head->setSpacing(pad);
  head->addWidget(NewAvatarWithStatus(QStringLiteral("Online"), picturePath, kAvatar, card));
  head->addWidget(NewHomeLabel(name, TextStyle::Bold, 0, card));
  // The colon is added here, so callers pass the caption without one.
  head->addWidget(NewHomeLabel(caption + QLatin1Char(':'), TextStyle::Regular, 0, card));
  // Takes the spare width, so that avatar, name and caption stay together.
  head->addStretch(1);
  column->addLayout(head);

  QLabel* detailLabel = NewHomeLabel(detail, TextStyle::Italic, 0, card);
  detailLabel->setWordWrap(true);
  // These margins add to those of the column: a padding of 8 would put the text 16 from the card's
  // edge.
  detailLabel->setContentsMargins(pad, pad, pad, pad);
  column->addWidget(detailLabel);
  return card;
}

}  // namespace velto::ui
