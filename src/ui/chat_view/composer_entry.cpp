/*
 * Catches Ctrl with Return or the keypad's Enter before the editor sees it; other keys, and this
 * one while OnSubmit is empty, go to QPlainTextEdit.
 */
#include "ui/chat_view/composer_entry.hpp"

#include <QKeyEvent>

namespace velto::ui {

ComposerEntry::ComposerEntry(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);
}

void ComposerEntry::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & Qt::ControlModifier) && OnSubmit) {
    OnSubmit();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

}  // namespace velto::ui
