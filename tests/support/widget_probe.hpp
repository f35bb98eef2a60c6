#pragma once
// What is on screen, for tests that check that a late result left no trace: a result that got
// past its closed window's guard would land in some widget or open a window.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace velto::testing {

inline bool ShownAnywhere(const QString& text) {
  for (QWidget* w : QApplication::allWidgets()) {
    QString shown;
    if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
    if (auto* t = qobject_cast<QTextEdit*>(w)) shown = t->toPlainText();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) shown = p->toPlainText();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
    if (!text.isEmpty() && shown.contains(text)) return true;
  }
  return false;
}

inline int VisibleWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) ++n;
  return n;
}

}  // namespace velto::testing
