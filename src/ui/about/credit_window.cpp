/*
 * Builds the credit window: a heading, an explanation, one radio button per amount and a button
 * that reports the choice. Nothing is charged or stored here; a click only passes the chosen
 * option's text to the caller's callback.
 */
#include "ui/about/credit_window.hpp"

#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <utility>

#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

QLabel* plainLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(ThemeFont(style));
  l->setWordWrap(true);
  return l;
}

}  // namespace

QWidget* NewCreditWindow(CreditProps props, QWidget* parent) {
  auto* window = new QWidget(parent, Qt::Window);
  window->setWindowTitle(QStringLiteral("Velto Credit"));
  window->resize(kWidth, kHeight);
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(2 * pad, 2 * pad, 2 * pad, 2 * pad);
  column->setSpacing(pad);

  QLabel* title = plainLabel(QStringLiteral("Add Velto Credit"), TextStyle::Bold, window);
  title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  column->addWidget(title);
  column->addWidget(plainLabel(
      QStringLiteral("You can use Velto Credit to call mobiles and landlines at low rates."),
      TextStyle::Regular, window));

  auto* amounts = new QButtonGroup(window);
  for (const char* amount : {"$5.00", "$10.00", "$25.00"}) {
    auto* option = new QRadioButton(QString::fromLatin1(amount), window);
    // Checked before it joins the group, which takes an already checked button as its current one,
    // so a click without any change reports $10.00.
    option->setChecked(QLatin1String(amount) == QLatin1String("$10.00"));
    amounts->addButton(option);
    column->addWidget(option);
  }
  column->addStretch(1);

  auto* add = new QPushButton(QStringLiteral("Add Credit"), window);
  add->setObjectName(QStringLiteral("creditAdd"));
  add->setMinimumHeight(30);
  column->addWidget(add);
  // The window is the context object, so the connection ends with it. The callback moves into the
  // handler because props is gone once this function returns.
  QObject::connect(add, &QPushButton::clicked, window,
                   [amounts, onAdd = std::move(props.OnAddCredit)] {
                     QAbstractButton* chosen = amounts->checkedButton();
                     // The label doubles as the value, so rewording an option changes what the
                     // callback receives.
                     if (onAdd) onAdd(chosen != nullptr ? chosen->text() : QString());
                   });
  return window;
}

}  // namespace velto::ui
