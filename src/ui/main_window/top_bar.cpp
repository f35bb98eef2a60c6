/*
 * Builds the bar as one row: the home button at the leading edge, then a stretch, then the credit
 * text and its button at the far end. Each button calls its callback from the props, or does
 * nothing when that callback is empty.
 */
#include "ui/main_window/top_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

QWidget* NewMainTopBar(TopBarProps props, QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("topBar"));
  const int pad = ThemeSize("padding");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(pad, pad, pad, pad);
  row->setSpacing(pad);

  auto* home = new QPushButton(bar);
  home->setObjectName(QStringLiteral("homeButton"));
  home->setIcon(ThemeIcon(QStringLiteral("home")));
  home->setToolTip(QStringLiteral("Home"));
  // The callback moves into the handler, which lives as long as both the bar and the button do.
  QObject::connect(home, &QPushButton::clicked, bar, [onHome = std::move(props.OnHome)] {
    if (onHome) onHome();
  });
  row->addWidget(home);
  row->addStretch(1);

  auto* credit = new QLabel(QStringLiteral("Velto Credit: $0.00"), bar);
  credit->setTextFormat(Qt::PlainText);
  row->addWidget(credit);
  auto* add = new QPushButton(QStringLiteral("Add Credit"), bar);
  QObject::connect(add, &QPushButton::clicked, bar, [onAdd = std::move(props.OnAddCredit)] {
    if (onAdd) onAdd();
  });
  row->addWidget(add);
  return bar;
}

}  // namespace velto::ui
