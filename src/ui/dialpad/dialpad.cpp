/*
 * Builds the dialler from standard widgets, with the entry's text as its only state. The keys
 * append to that text, Clear empties it and Call hands it to OnCall exactly as it stands, even
 * when empty. The handlers live as long as the entry, which the returned widget owns.
 */
#include "ui/dialpad/dialpad.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto::ui {

QWidget* NewVeltoDialpad(DialpadProps props, QWidget* parent) {
  auto* pad = new QWidget(parent);

  auto* title = new QLabel(QStringLiteral("Phone Dialer"), pad);
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignHCenter);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);

  auto* entry = new QLineEdit(pad);
  entry->setObjectName(QStringLiteral("dialpadEntry"));
  entry->setPlaceholderText(QStringLiteral("+1 123 456 7890"));
  QFont entryFont = entry->font();
  entryFont.setBold(true);
  entry->setFont(entryFont);

  auto* keys = new QGridLayout;
  // The order here is the layout: character i goes to row i / 3, column i % 3. The "0" has index
  // 10, so it lands in row 3, column 1, between "*" and "#".
  const QString keyChars = QStringLiteral("123456789*0#");
  for (int i = 0; i < keyChars.size(); ++i) {
    const QString ch = keyChars.mid(i, 1);
    auto* key = new QPushButton(ch, pad);
    key->setFocusPolicy(Qt::NoFocus);  // keep typing focus in the entry
    // At the end of the text, wherever the cursor is.
    QObject::connect(key, &QPushButton::clicked, entry,
                     [entry, ch] { entry->setText(entry->text() + ch); });
    keys->addWidget(key, i / 3, i % 3);
  }

  auto* clear = new QPushButton(QStringLiteral("Clear"), pad);
  QObject::connect(clear, &QPushButton::clicked, entry, &QLineEdit::clear);
  auto* call = new QPushButton(QStringLiteral("Call"), pad);
  call->setProperty("importance", QStringLiteral("high"));
  // props was taken by value, so its callback can be moved into the handler.
  QObject::connect(call, &QPushButton::clicked, entry, [entry, onCall = std::move(props.OnCall)] {
    if (onCall) onCall(entry->text());
  });
  auto* actions = new QGridLayout;
  actions->addWidget(clear, 0, 0);
  actions->addWidget(call, 0, 1);

  auto* column = new QVBoxLayout(pad);
  column->addWidget(title);
  column->addWidget(entry);
  column->addStretch();
  column->addLayout(keys);
  column->addStretch();
  column->addLayout(actions);
  return pad;
}

}  // namespace velto::ui
