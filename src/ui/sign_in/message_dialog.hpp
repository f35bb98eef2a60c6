#pragma once
// Information and error dialogs whose text may come from the server, so it is never markup.
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

// Opens a window-modal dialog on parent without waiting for it; onClosed runs once it is
// dismissed. Returns the dialog, which deletes itself when closed.
QMessageBox* ShowMessageDialog(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                               const QString& text, std::function<void()> onClosed = {});

}  // namespace velto::ui
