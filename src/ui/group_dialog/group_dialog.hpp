#pragma once
// The "New Group Chat" dialog: a group name and one check box per contact.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

namespace velto::ui {

struct GroupDialogProps {
  QStringList Candidates;  // user names, in the contact list's order
  // "Create": the name as typed and the checked names in Candidates' order. The dialog has
  // closed by then; checking them is the caller's business.
  std::function<void(const QString& name, const QStringList& members)> OnCreate;
};

inline constexpr int kGroupDialogWidth = 420;
inline constexpr int kGroupDialogHeight = 500;

// Shown, window-modal over parent, without waiting; deletes itself when closed.
QDialog* NewGroupDialog(const GroupDialogProps& props, QWidget* parent);

}  // namespace velto::ui
