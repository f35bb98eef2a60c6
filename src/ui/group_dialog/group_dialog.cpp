/*
 * Builds the group dialog, opens it and returns at once; the answer comes later through OnCreate.
 * The name field and the check boxes sit in a scroll area with the buttons below it, so the
 * buttons stay in view however long the list is. Both buttons close the dialog, but only accepting
 * it leads to the handler that reads the widgets.
 */
#include "ui/group_dialog/group_dialog.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <vector>

#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

QDialog* NewGroupDialog(const GroupDialogProps& props, QWidget* parent) {
  const int pad = ThemeSize("padding");
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("newGroupDialog");
  dialog->setWindowTitle("New Group Chat");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->resize(kGroupDialogWidth, kGroupDialogHeight);

  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(pad, pad, pad, pad);
  box->setSpacing(pad);
  auto* nameLabel = new QLabel("Group name:");
  nameLabel->setTextFormat(Qt::PlainText);
  box->addWidget(nameLabel);
  auto* name = new QLineEdit;
  name->setObjectName("groupName");
  name->setPlaceholderText("E.g. The Mesh Lords");
  box->addWidget(name);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  box->addWidget(line);
  auto* membersLabel = new QLabel("Select members:");
  membersLabel->setTextFormat(Qt::PlainText);
  QFont bold = membersLabel->font();
  bold.setBold(true);
  membersLabel->setFont(bold);
  box->addWidget(membersLabel);
  // Filled in the order of Candidates with one box each, so checks[i] belongs to candidates[i].
  // The handler relies on this and does not read names back from the boxes, where "A&B" is held as
  // "A&&B".
  std::vector<QCheckBox*> checks;
  for (const QString& candidate : props.Candidates) {
    // Button texts are not markup, but a single & would become a shortcut mark.
    auto* check = new QCheckBox(QString(candidate).replace("&", "&&"));
    check->setObjectName("member");
    box->addWidget(check);
    checks.push_back(check);
  }
  // Takes up the spare height, so that a short list stays at the top.
  box->addStretch(1);

  auto* scroll = new QScrollArea;
  // Makes the content follow the width of the view, which matters because the horizontal scroll
  // bar is switched off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);

  auto* buttons = new QDialogButtonBox;
  QPushButton* create = buttons->addButton("Create", QDialogButtonBox::AcceptRole);
  create->setObjectName("createButton");
  // Pressing Enter in the name field triggers this button.
  create->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole)->setObjectName("cancelButton");
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(pad, pad, pad, pad);
  outer->setSpacing(pad);
  outer->addWidget(scroll, 1);
  outer->addWidget(buttons);

  // The handler keeps copies of the names and the callback, since props is a reference and the
  // dialog outlives this call. The captured widgets still exist when it runs, because closing
  // deletes the dialog through the event loop and not on the spot.
  QObject::connect(dialog, &QDialog::accepted, dialog,
                   [name, checks, candidates = props.Candidates, f = props.OnCreate] {
                     QStringList members;
                     // With the first and third of three boxes checked, members holds those two
                     // names in that order. With none checked it is empty, and OnCreate is still
                     // called.
                     for (int i = 0; i < int(checks.size()); ++i)
                       if (checks[i]->isChecked()) members << candidates[i];
                     if (f) f(name->text(), members);
                   });
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  return dialog;
}

}  // namespace velto::ui
