/*
 * Builds the profile page from top to bottom: picture and entries, a line, the read-only details,
 * and the save button pushed to the bottom by a stretch. NewProfileEditor reads its props once to
 * fill the widgets and keeps only the two callbacks. The entries hold the user's edits until a
 * click on save hands both texts to OnSave; nothing is checked or stored here. A click on the
 * picture goes to OnAvatarClick instead.
 */
#include "ui/profile/profile_editor.hpp"

#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <tuple>
#include <utility>

#include "ui/avatars/avatar_with_status.hpp"
#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

// The hover style in picture() rounds its corners by 48, half of this value, to get a circle; the
// two must change together.
constexpr int kPictureSize = 96;

QLabel* plainLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(ThemeFont(style));
  return l;
}

// The picture with an invisible button over it, so the whole circle is the click target.
QWidget* picture(const ProfileProps& props, QWidget* parent) {
  auto* stack = new QWidget(parent);
  // The button in stack is placed by hand, without a layout, so the size has to be fixed here.
  stack->setFixedSize(kPictureSize, kPictureSize);
  // The badge shows the profile's own look, whatever the user's presence is at the moment.
  NewAvatarWithStatus(QStringLiteral("Online"), props.AvatarPath, kPictureSize, stack);
  auto* button = new QPushButton(stack);
  button->setObjectName(QStringLiteral("profileAvatarButton"));
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; border: none; }"
                     "QPushButton:hover { background: rgba(0, 0, 0, 20); border-radius: 48px; }"));
  button->setGeometry(0, 0, kPictureSize, kPictureSize);
  // The avatar and the button overlap; the button must be on top to receive the clicks and the
  // hover.
  button->raise();
  // props is a const reference here, so the callback is copied into the handler rather than moved.
  QObject::connect(button, &QPushButton::clicked, stack, [onClick = props.OnAvatarClick] {
    if (onClick) onClick();
  });
  return stack;
}

}  // namespace

QWidget* NewProfileEditor(ProfileProps props, QWidget* parent) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* editor = new QWidget(parent);
  // A plain child QWidget does not paint its palette's window colour unless this is set; without
  // it the white below would not show.
  editor->setAutoFillBackground(true);
  QPalette palette = editor->palette();
  palette.setColor(QPalette::Window, QColor(255, 255, 255, 255));
  editor->setPalette(palette);

  auto* column = new QVBoxLayout(editor);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(pad);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(pad, pad, pad, pad);
  header->setSpacing(pad);
  header->addWidget(picture(props, editor), 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(pad);
  QLabel* user = plainLabel(props.Username, TextStyle::Bold, editor);
  // Leading is the left edge in left-to-right layouts and the right edge in right-to-left ones.
  user->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  names->addWidget(user);
  auto* entries = new QGridLayout;
  entries->setSpacing(pad);
  auto* displayName = new QLineEdit(props.DisplayName, editor);
  displayName->setObjectName(QStringLiteral("profileDisplayName"));
  displayName->setPlaceholderText(QStringLiteral("Display Name"));
  auto* mood = new QLineEdit(props.Mood, editor);
  mood->setObjectName(QStringLiteral("profileMood"));
  mood->setPlaceholderText(QStringLiteral("What's on your mind?"));
  entries->addWidget(displayName, 0, 0);
  entries->addWidget(mood, 1, 0);
  names->addLayout(entries);
  names->addStretch(1);
  header->addLayout(names, 1);
  column->addLayout(header);

  auto* line = new QFrame(editor);
  line->setFrameShape(QFrame::HLine);
  column->addWidget(line);

  auto* details = new QFormLayout;
  details->setContentsMargins(pad, pad, pad, pad);
  details->setHorizontalSpacing(pad);
  details->setVerticalSpacing(pad);
  // Each tuple holds the row's title, its text and the object name of the value label.
  for (auto [title, value, name] : {std::tuple{"Email", props.Email, "profileEmail"},
                                    std::tuple{"P2P Mesh Addr", props.P2PAddr, "profileP2PAddr"}}) {
    QLabel* shown = plainLabel(value, TextStyle::Regular, editor);
    shown->setObjectName(QString::fromLatin1(name));
    // Read-only but copyable: the peer id is what another user needs to reach this node.
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    shown->setAccessibleName(QString::fromLatin1(title));
    shown->setWordWrap(true);
    details->addRow(plainLabel(QString::fromLatin1(title), TextStyle::Regular, editor), shown);
  }
  column->addLayout(details);

  column->addStretch(1);

  auto* bottom = new QVBoxLayout;
  bottom->setContentsMargins(pad, pad, pad, pad);
  auto* save =
      new QPushButton(ThemeIcon(QStringLiteral("confirm")), QStringLiteral("Save Changes"), editor);
  save->setObjectName(QStringLiteral("profileSave"));
  save->setProperty("importance", QStringLiteral("high"));
  save->setMinimumHeight(30);
  bottom->addWidget(save);
  column->addLayout(bottom);

  // The handler reads the entries at click time, so it passes the latest typing, with the mood
  // first as OnSave expects.
  QObject::connect(save, &QPushButton::clicked, editor,
                   [mood, displayName, onSave = std::move(props.OnSave)] {
                     if (onSave) onSave(mood->text(), displayName->text());
                   });
  return editor;
}

}  // namespace velto::ui
