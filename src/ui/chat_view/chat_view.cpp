#include "ui/chat_view/chat_view.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/chat_view/composer_entry.hpp"
#include "ui/emoticons/emoticon_picker.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

const QColor kHeaderFill(250, 252, 255, 255);
constexpr int kStatusDotSize = 12;

class HeaderBackground : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kHeaderFill); }
};

// Names and status texts are shown literally, so a title such as "<b>x</b>" appears with its tags.
QLabel* plainLabel(const QString& text, const QString& name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  return label;
}

// An icon-only button names what it does for a screen reader.
QPushButton* button(const QString& text, const QString& icon, const QString& name,
                    const QString& spoken = {}) {
  auto* b = new QPushButton(ThemeIcon(icon), text);
  b->setObjectName(name);
  if (text.isEmpty()) b->setToolTip(name);
  b->setAccessibleName(spoken.isEmpty() ? text : spoken);
  return b;
}

QHBoxLayout* paddedRow() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(ThemeSize("padding"));
  return row;
}

// The first open window of the application; the emoticon popup opens over it.
QWidget* firstOpenWindow(QWidget* fallback) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Popups and tooltips are top-level widgets too, so the type is compared exactly to pass over
    // them. With no visible window or dialog, the window holding the fallback is used.
    const Qt::WindowType type = w->windowType();
    if (w->isVisible() && (type == Qt::Window || type == Qt::Dialog)) return w;
  }
  return fallback->window();
}

QWidget* buildHeader(const ChatViewProps& props) {
  const int pad = ThemeSize("padding");
  auto* header = new HeaderBackground;
  header->setObjectName("chatHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(pad, pad, pad, pad);
  row->setSpacing(pad);

  auto* dot =
      new ColorDot(props.Slicer ? QColor(0, 0, 0, 0) : QColor(0, 200, 0, 255), kStatusDotSize);
  dot->setObjectName("statusDot");
  row->addWidget(dot, 0, Qt::AlignVCenter);

  auto* titles = new QVBoxLayout;
  titles->setContentsMargins(0, 0, 0, 0);
  titles->setSpacing(pad);
  QLabel* title = plainLabel(props.Name, "chatTitle");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  QLabel* status = plainLabel(props.Status, "chatStatus");
  QFont italic = status->font();
  italic.setItalic(true);
  status->setFont(italic);
  titles->addWidget(title);
  titles->addWidget(status);
  row->addLayout(titles, 1);

  QHBoxLayout* buttons = paddedRow();
  QPushButton* call = button("Call", "confirm", "callButton");
  QPushButton* video = button("Video", "visibility", "videoButton");
  QPushButton* add = button({}, "contentAdd", "addButton", "Add people");
  buttons->addWidget(call);
  buttons->addWidget(video);
  buttons->addWidget(add);
  row->addLayout(buttons);
  // No action, no button: a conversation with nobody single to call shows none.
  call->setVisible(bool(props.OnCall));
  video->setVisible(bool(props.OnVideo));
  QObject::connect(call, &QPushButton::clicked, header, [f = props.OnCall] {
    if (f) f();
  });
  QObject::connect(video, &QPushButton::clicked, header, [f = props.OnVideo] {
    if (f) f();
  });
  return header;
}

QWidget* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// The cast relies on NewChatView giving Container a QVBoxLayout. The index is read while the old
// centre is still in the layout, because deleting a widget takes it out: the centre is at 3, after
// header, keys and separator, so the new widget goes in at 3, the old one moves to 4 and is
// deleted. The widget passed must not be the current centre.
void ChatView::SetCentre(QWidget* widget) {
  auto* root = static_cast<QVBoxLayout*>(Container->layout());
  const int at = root->indexOf(Centre);
  root->insertWidget(at, widget, 1);
  delete Centre;
  Centre = widget;
}

ChatView NewChatView(const ChatViewProps& props) {
  const int pad = ThemeSize("padding");
  ChatView view;
  view.Pulsar = NewVeltoPulsar();

  auto* root = new QWidget;
  root->setObjectName("chatView");
  view.Container = root;
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader(props));
  column->addWidget(NewKeyStrip(props.Keys));
  column->addWidget(separator());

  auto* placeholder = new QWidget;
  auto* placeholderBox = new QVBoxLayout(placeholder);
  placeholderBox->setContentsMargins(pad, pad, pad, pad);
  placeholderBox->addWidget(plainLabel("No messages yet.", "placeholder"), 0, Qt::AlignTop);
  column->addWidget(placeholder, 1);
  view.Centre = placeholder;

  // Composer.
  auto* entry = new ComposerEntry;
  entry->setObjectName("chatEntry");
  entry->setPlaceholderText("Type a message here...");
  entry->setAccessibleName("Message");
  entry->setMaximumHeight(4 * entry->fontMetrics().lineSpacing() + 2 * pad);
  QObject::connect(entry, &QPlainTextEdit::textChanged, entry, [entry, f = props.OnTyping] {
    if (f && !entry->toPlainText().isEmpty()) f();
  });

  QPushButton* emoticons = button({}, "viewRefresh", "emoticonButton", "Emoticons");
  QPushButton* file = button({}, "file", "fileButton", "Send a file");
  QPushButton* send = button({}, "mailSend", "sendButton", "Send");
  send->setToolTip("Send (Ctrl+Enter)");
  QObject::connect(emoticons, &QPushButton::clicked, emoticons,
                   [emoticons, entry, sheet = props.Slicer] {
                     ShowEmoticonPopup(
                         firstOpenWindow(emoticons), sheet,
                         [entry](const QString& shortcut) {
                           QTextCursor end = entry->textCursor();
                           end.movePosition(QTextCursor::End);
                           end.insertText(shortcut);
                           entry->setTextCursor(end);
                         },
                         kEmoticonPopupX, kEmoticonPopupY);
                   });
  file->setVisible(bool(props.OnSendFile));
  QObject::connect(file, &QPushButton::clicked, file, [f = props.OnSendFile] {
    if (f) f();
  });
  auto submit = [entry, f = props.OnSend] {
    const QString text = entry->toPlainText();
    if (text.isEmpty()) return;
    if (f) f(text);
    entry->clear();
  };
  QObject::connect(send, &QPushButton::clicked, entry, submit);
  entry->OnSubmit = submit;

  QHBoxLayout* typingRow = paddedRow();
  typingRow->addStretch(1);
  typingRow->addWidget(view.Pulsar.Container);
  typingRow->addStretch(1);

  QHBoxLayout* composerRow = paddedRow();
  QHBoxLayout* tools = paddedRow();
  tools->addWidget(emoticons);
  tools->addWidget(file);
  composerRow->addLayout(tools);
  composerRow->addWidget(entry, 1);
  composerRow->addWidget(send);

  auto* composer = new QWidget;
  composer->setObjectName("composer");
  auto* composerBox = new QVBoxLayout(composer);
  composerBox->setContentsMargins(pad, 0, pad, pad);
  composerBox->setSpacing(pad);
  composerBox->addLayout(typingRow);
  composerBox->addWidget(separator());
  composerBox->addLayout(composerRow);
  column->addWidget(composer);
  return view;
}

}  // namespace velto::ui
