#pragma once
// The two contact dialogs on the main window: answering a friend request and sending one.
#include <functional>
#include <string>

class QDialog;
class QMessageBox;
class QWidget;

namespace velto::app {

class ContactsService;

// What the contact dialogs reach: the contacts service and the window they open over.
struct ContactDialogContext {
  ContactsService& contacts;
  std::function<QWidget*()> mainWindow;  // null before there is one
  // The lane the answer's writes run on, off the UI thread; empty: at once.
  std::function<void(std::function<void()>)> writeInBackground;
};

// "Friend Request" (Yes/No) on the main window; the answer goes to answerFriendRequest. Null,
// and nothing shown, before the main window exists. Several may be open at once.
QMessageBox* showFriendRequestDialog(const ContactDialogContext& context,
                                     const std::string& requester);

// "Add Contact": one "Velto Name" field; "Send Request" sends the name as typed and confirms.
// Null before the main window exists.
QDialog* showAddContactDialog(const ContactDialogContext& context);

}  // namespace velto::app
