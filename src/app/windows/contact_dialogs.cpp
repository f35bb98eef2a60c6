#include "app/windows/contact_dialogs.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/contacts_service.hpp"
#include "ui/sign_in/message_dialog.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::app {

QMessageBox* showFriendRequestDialog(const ContactDialogContext& context,
                                     const std::string& requester) {
  QWidget* main = context.mainWindow ? context.mainWindow() : nullptr;
  if (main == nullptr) return nullptr;
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Friend Request"),
                              QString::fromStdString(requester) +
                                  QStringLiteral(" wants to add you as a contact.\nAccept?"),
                              QMessageBox::Yes | QMessageBox::No, main);
  box->setObjectName(QStringLiteral("friendRequestDialog"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setDefaultButton(QMessageBox::Yes);
  box->setEscapeButton(QMessageBox::No);
  // Answered exactly once, whichever way the dialog goes away.
  // Accepting writes the contact and reloads the list: off the UI thread, like every write.
  ContactsService& contacts = context.contacts;
  QObject::connect(box, &QMessageBox::finished, box,
                   [&contacts, lane = context.writeInBackground, requester, box] {
                     const bool accept = box->clickedButton() == box->button(QMessageBox::Yes);
                     auto answer = [&contacts, requester, accept] {
                       contacts.answerFriendRequest(requester, accept);
                     };
                     if (lane) return lane(std::move(answer));
                     answer();
                   });
  box->show();
  return box;
}

QDialog* showAddContactDialog(const ContactDialogContext& context) {
  QWidget* main = context.mainWindow ? context.mainWindow() : nullptr;
  if (main == nullptr) return nullptr;
  auto* dialog = new QDialog(main);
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
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [context, dialog, name] {
    const std::string typed = name->text().toStdString();  // as typed, not trimmed
    if (typed.empty()) return;
    dialog->accept();
    context.contacts.sendFriendRequest(typed);
    ui::ShowMessageDialog(
        context.mainWindow ? context.mainWindow() : nullptr, QMessageBox::Information,
        QStringLiteral("Velto"),
        QStringLiteral("Friend request sent to ") + QString::fromStdString(typed));
  });
  dialog->open();
  return dialog;
}

}  // namespace velto::app
