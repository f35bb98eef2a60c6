/*
 * Builds the two contact dialogs, one answering a friend request and one sending it. Both return
 * at once without waiting for the user, and their handlers pass the outcome to app.Contacts. Each
 * dialog deletes itself on closing, so a returned pointer is good only until then, and it is null
 * when there is no main window to attach to.
 */
#include "app/contact_dialogs.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/velto_app.hpp"
#include "ui/sign_in/message_dialog.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::app {

QMessageBox* showFriendRequestDialog(VeltoApp& app, const std::string& requester) {
  if (app.MainWindow == nullptr) return nullptr;
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Friend Request"),
                              QString::fromStdString(requester) +
                                  QStringLiteral(" wants to add you as a contact.\nAccept?"),
                              QMessageBox::Yes | QMessageBox::No, app.MainWindow);
  box->setObjectName(QStringLiteral("friendRequestDialog"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setDefaultButton(QMessageBox::Yes);
  // Makes Escape and the window's close button count as No, so dismissing the dialog declines the
  // request.
  box->setEscapeButton(QMessageBox::No);
  // Answered exactly once, whichever way the dialog goes away.
  // Accepting writes the contact and reloads the list: off the UI thread, like every write.
  QObject::connect(box, &QMessageBox::finished, box, [&app, requester, box] {
    // Read here on the UI thread and passed on as a plain bool, because the box may be deleted
    // before the background job runs. Whatever is not the Yes button counts as a refusal.
    const bool accept = box->clickedButton() == box->button(QMessageBox::Yes);
    app.writeInBackground(
        [&app, requester, accept] { app.Contacts->answerFriendRequest(requester, accept); });
  });
  box->show();
  return box;
}

QDialog* showAddContactDialog(VeltoApp& app) {
  if (app.MainWindow == nullptr) return nullptr;
  auto* dialog = new QDialog(app.MainWindow);
  dialog->setObjectName(QStringLiteral("addContactDialog"));
  dialog->setWindowTitle(QStringLiteral("Add Contact"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumWidth(340);

  const int pad = ui::ThemeSize("padding");
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(2 * pad, 2 * pad, 2 * pad, 2 * pad);
  column->setSpacing(2 * pad);
  auto* form = new QFormLayout;
  form->setSpacing(pad);
  auto* name = new QLineEdit(dialog);
  name->setObjectName(QStringLiteral("veltoName"));
  name->setPlaceholderText(QStringLiteral("Enter Velto name..."));
  form->addRow(QStringLiteral("Velto Name"), name);
  column->addLayout(form);

  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* send =
      buttons->addButton(QStringLiteral("Send Request"), QDialogButtonBox::AcceptRole);
  send->setObjectName(QStringLiteral("sendRequest"));
  send->setProperty("importance", QStringLiteral("high"));
  send->setDefault(true);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  // An empty name sends nothing, so the button waits for one.
  send->setEnabled(false);
  QObject::connect(name, &QLineEdit::textChanged, send,
                   [send](const QString& text) { send->setEnabled(!text.isEmpty()); });
  column->addWidget(buttons);

  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [&app, dialog, name] {
    // Copied before accept(), which closes the dialog and so leads to its deletion together with
    // the name field; the later lines use only this copy.
    const std::string typed = name->text().toStdString();  // as typed, not trimmed
    // Guards the action itself, so an empty name sends nothing even if the dialog is accepted by
    // some way other than the button.
    if (typed.empty()) return;
    dialog->accept();
    app.Contacts->sendFriendRequest(typed);
    ui::ShowMessageDialog(
        app.MainWindow, QMessageBox::Information, QStringLiteral("Velto"),
        QStringLiteral("Friend request sent to ") + QString::fromStdString(typed));
  });
  // open() shows the dialog as window-modal and returns immediately, unlike exec(), so the caller
  // gets the pointer while the dialog is still up.
  dialog->open();
  return dialog;
}

}  // namespace velto::app
