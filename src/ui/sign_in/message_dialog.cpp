/*
 * Shows a message box and returns at once; the callback hangs on the box's finished signal.
 */
#include "ui/sign_in/message_dialog.hpp"

namespace velto::ui {

QMessageBox* ShowMessageDialog(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                               const QString& text, std::function<void()> onClosed) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // finished comes whether the box is dismissed with OK or with Escape.
  QObject::connect(box, &QMessageBox::finished, box, [onClosed = std::move(onClosed)] {
    if (onClosed) onClosed();
  });
  box->open();
  return box;
}

}  // namespace velto::ui
