#pragma once
// The two contact dialogs on the main window: answering a friend request and sending one.
#include <string>

class QDialog;
class QMessageBox;

namespace velto::app {

class VeltoApp;

// "Friend Request" (Yes/No) on the main window; the answer goes to answerFriendRequest. Null,
// and nothing shown, before the main window exists. Several may be open at once.
QMessageBox* showFriendRequestDialog(VeltoApp& app, const std::string& requester);

// "Add Contact": one "Velto Name" field; "Send Request" sends the name as typed and confirms.
// Null before the main window exists.
QDialog* showAddContactDialog(VeltoApp& app);

}  // namespace velto::app
