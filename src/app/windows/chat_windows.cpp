#include "app/windows/chat_windows.hpp"

#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "app/conversation_service.hpp"
#include "app/windows/open_windows.hpp"
#include "common/log.hpp"
#include "core/message_service.hpp"
#include "protocol/envelope_types.hpp"
#include "store/conversations.hpp"
#include "store/key_pins.hpp"
#include "store/messages.hpp"
#include "ui/chat_view/chat_view.hpp"
#include "ui/chat_view/message_log.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::app {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

class TypingAdapter : public TypingLabel {
 public:
  explicit TypingAdapter(QLabel* label) : label_(label) {}
  void setText(const QString& text) override {
    if (label_) label_->setText(text);
  }
  void show() override {
    if (label_) label_->show();
  }
  void hide() override {
    if (label_) label_->hide();
  }

 private:
  QPointer<QLabel> label_;
};

using Sender = std::function<void(protocol::VuruzMessage)>;
using Context = std::shared_ptr<const ChatWindowContext>;

void run(const std::function<void()>& fn) {
  if (fn) fn();
}

std::string me(const ChatWindowContext& c) {
  return c.username ? c.username() : std::string();
}

// One open view of a conversation: its log and typing label as the dispatcher sees them, and
// the cursor of the history pages not yet shown. A child of the view, so it goes with it.
class Conversation : public QObject, public ChatLog {
 public:
  Conversation(Context context, std::string name, bool group, Sender send, QWidget* view,
               ui::MessageLog* log, QLabel* typing, int page)
      : QObject(view),
        c_(std::move(context)),
        name_(std::move(name)),
        group_(group),
        send_(std::move(send)),
        log_(log),
        typing_(typing),
        page_(page) {
    log_->OnNearTop = [this] { loadOlder(); };
  }

  ~Conversation() override { retire(); }

  void addBubble(const QString& author, const QString& text, bool mine) override {
    if (log_) log_->append({author, text, mine, store::NowSeconds()});
  }
  void addMessage(const store::StoredMessage& row, bool mine) override {
    // A view opened after the row was written read it with its history already.
    if (!log_ || (row.id != 0 && log_->shows(row.id))) return;
    log_->append(entryOf(row, mine));
    if (mine) log_->scrollToBottom();
  }
  void showDelivery(std::int64_t messageId, int sendingStatus) override {
    if (!log_ || group_) return;
    const auto status = static_cast<store::SendingStatus>(sendingStatus);
    log_->setDelivery(messageId, DeliveryText(status, name_), retryFor(messageId, status));
  }

  void refresh() override {
    if (log_) log_->update();
  }
  bool addWidget(QWidget* widget) override {
    if (!log_) return false;
    log_->appendWidget(widget);
    return true;
  }

  void open() {
    c_->conversations.open(name_, this, &typing_);
    loadOlder();
  }

  // In the content area the view is garbage once another page replaces it.
  void watchHost(QWidget* host) {
    host_ = host;
    parent()->installEventFilter(this);
  }

  // Off the screen for good: the dispatcher must stop writing here, so messages for the
  // conversation notify and count as unread again, unless another view of it is still open.
  void retire() {
    if (retired_) return;
    retired_ = true;
    c_->conversations.close(name_, this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != parent()) return false;
    auto* view = static_cast<QWidget*>(watched);
    bool replaced = false;
    if (event->type() == QEvent::Show) {
      shown_ = true;
    } else if (event->type() == QEvent::ParentChange) {
      replaced = view->parentWidget() != host_ && !isInside(view, host_);
    } else if (event->type() == QEvent::Hide && shown_ && !event->spontaneous()) {
      // A page switch hides the view while its host stays up; a closing window hides both.
      replaced = host_ && host_->isVisible();
    }
    if (replaced && !retired_) {
      retire();
      view->deleteLater();
    }
    return false;
  }

 private:
  static bool isInside(QWidget* w, QWidget* host) {
    return host != nullptr && w != nullptr && host->isAncestorOf(w);
  }

  void loadOlder() {
    std::vector<ui::LogEntry> entries;
    if (!exhausted_) {
      // Page 0 is the newest rows; every later page ends just before the oldest row shown.
      auto rows = store::QueryHistoryPage(c_->db, name_, oldestId_, page_);
      const std::string own = me(*c_);
      for (const store::StoredMessage& row : rows)
        entries.push_back(entryOf(row, row.author == own));
      if (rows.empty()) {
        exhausted_ = true;
      } else {
        oldestId_ = rows.front().id;
      }
    }
    if (log_) log_->prepend(entries);
  }

  ui::LogEntry entryOf(const store::StoredMessage& row, bool mine) {
    ui::LogEntry entry{q(row.author), q(row.body), mine, row.timestamp, row.id};
    if (mine && !group_) {
      entry.delivery = DeliveryText(row.status, name_);
      entry.onRetry = retryFor(row.id, row.status);
    }
    return entry;
  }

  std::function<void()> retryFor(std::int64_t id, store::SendingStatus status) {
    if (status != store::SendingStatus::kNotSent) return {};
    QPointer<QObject> self = this;
    return [this, self, id] {
      if (self) resend(id);
    };
  }

  // The stored text goes out again under its own id; the row keeps its place in the history.
  // Its new state comes back as an event, like every other.
  void resend(std::int64_t id) {
    auto retry = [c = c_, name = name_, id, send = send_] { c->messages.Retry(name, id, send); };
    if (c_->writeInBackground) return c_->writeInBackground(std::move(retry));
    retry();
  }

 private:
  Context c_;
  std::string name_;
  bool group_;
  Sender send_;
  QPointer<ui::MessageLog> log_;
  TypingAdapter typing_;
  int page_;
  std::int64_t oldestId_ = 0;
  bool exhausted_ = false;
  bool retired_ = false;
  bool shown_ = false;
  QPointer<QWidget> host_;
};

std::chrono::steady_clock::time_point now(const ChatWindowOptions& o) {
  return o.now ? o.now() : std::chrono::steady_clock::now();
}

void send(const ChatWindowContext& c, const ChatWindowOptions& o, protocol::VuruzMessage m) {
  if (o.send) {
    o.send(std::move(m));
  } else if (c.send) {
    c.send(std::move(m));
  }
}

void sendTyping(const ChatWindowContext& c, const ChatWindowOptions& o, const std::string& name) {
  if (!c.conversations.typingNoticeDue(name, now(o), kTypingNoticeGap)) return;
  protocol::VuruzMessage m;
  m.Type = protocol::types::kTyping;
  m.Sender = me(c);
  m.Recipient = name;
  send(c, o, std::move(m));
}

void sendFile(const ChatWindowContext& c, const ChatWindowOptions& o, const std::string& name) {
  QWidget* parent = c.dialogParent ? c.dialogParent() : nullptr;
  const QString path = o.chooseFile ? o.chooseFile(parent) : QFileDialog::getOpenFileName(parent);
  if (path.isEmpty()) return;
  // Streamed from disk by the sender, so a large file is never read whole.
  const QFileInfo info(path);
  if (!info.isFile() || !info.isReadable()) {
    Logf("[WebRTC] Cannot read %s", path.toStdString().c_str());
    return;
  }
  const std::string fileName = info.fileName().toStdString();
  Logf("[WebRTC] Sending file %s (%lld bytes) to %s", fileName.c_str(),
       static_cast<long long>(info.size()), name.c_str());
  const auto& sender = o.sendFile ? o.sendFile : c.sendFile;
  const std::string error =
      sender ? sender(name, path.toStdString()) : "no open DataChannel to " + name;
  if (!error.empty()) Logf("[WebRTC] SendFile error: %s", error.c_str());
}

ui::KeyStripProps keyStrip(const Context& c, const std::string& name, bool group) {
  ui::KeyStripProps keys;
  if (c->ownFingerprint) keys.OwnFingerprint = q(c->ownFingerprint());
  if (group) return keys;
  keys.Contact = q(name);
  keys.PeerFingerprint = q(store::QueryPinFingerprint(c->db, name));
  keys.OnForgetKey = [c, name] {
    if (c->forgetKey) c->forgetKey(name);
  };
  return keys;
}

QLabel* italicLabel(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  QFont font = label->font();
  font.setItalic(true);
  label->setFont(font);
  return label;
}

}  // namespace

QString DeliveryText(store::SendingStatus status, const std::string& recipient) {
  switch (status) {
    case store::SendingStatus::kSent:
      return QStringLiteral("sent");
    case store::SendingStatus::kQueued:
      return q("queued: " + recipient + " is offline");
    case store::SendingStatus::kNotSent:
      return QStringLiteral("not sent");
    case store::SendingStatus::kDelivered:
      return QStringLiteral("delivered");
    case store::SendingStatus::kNone:
      break;
  }
  return {};
}

std::optional<std::string> OutgoingText(const std::string& text, const std::string& me) {
  if (QString::fromStdString(text).trimmed().isEmpty()) return std::nullopt;
  if (text.rfind("/me ", 0) == 0) return "* " + me + " " + text.substr(4);
  return text;
}

namespace {

// OpenChat, and the conversation object behind the view.
std::pair<QWidget*, Conversation*> buildChat(const ChatWindowContext& context,
                                             const std::string& name,
                                             const ChatWindowOptions& options) {
  const auto c = std::make_shared<const ChatWindowContext>(context);
  const int pad = ui::ThemeSize("padding");
  const std::string displayName = store::QueryGroupName(c->db, name);
  const bool group = !displayName.empty();
  // One-to-one conversations lead to calls and files: their media stack starts meanwhile.
  if (!group) run(c->prepareMedia);

  const auto slicer = c->slicer ? c->slicer() : nullptr;
  auto* log = new ui::MessageLog(slicer);
  const std::string server = c->serverAddress ? c->serverAddress() : std::string();
  auto* mesh = italicLabel(server.find("localhost") == std::string::npos ? "Velto Unified Mesh"
                                                                         : "Velto: Local Node");
  mesh->setObjectName("meshLabel");
  mesh->setAlignment(Qt::AlignCenter);
  auto* typing = italicLabel({});
  typing->setObjectName("typingLabel");
  typing->hide();

  ui::ChatViewProps props;
  props.Name = q(group ? displayName : name);
  props.Status = "Active now";
  props.IsGroup = group;
  props.Slicer = slicer;
  // Calls and files need one contact at the other end: not a group, not the echo entry.
  const bool oneContact = !group && name != kEchoEntryName;
  if (oneContact) {
    props.OnCall = [c, name] {
      if (c->startCall) c->startCall(name);
    };
    props.OnVideo = [c, name] {
      if (c->startVideoCall) c->startVideoCall(name);
    };
  }
  props.OnSend = [c, options, name](const QString& entered) {
    auto text = OutgoingText(entered.toStdString(), me(*c));
    if (!text) return;
    // Kept like what arrives, so the history shows both sides after a restart. The row is
    // written off the UI thread; its bubble comes with the row's MessageAdded.
    auto write = [c, options, name, text = std::move(*text)] {
      c->messages.Send(name, text,
                       [c, options](protocol::VuruzMessage m) { send(*c, options, std::move(m)); });
    };
    if (c->writeInBackground) return c->writeInBackground(std::move(write));
    write();
  };
  if (oneContact) props.OnSendFile = [c, options, name] { sendFile(*c, options, name); };
  props.OnTyping = [c, options, name] { sendTyping(*c, options, name); };
  props.Keys = keyStrip(c, name, group);
  ui::ChatView view = ui::NewChatView(props);

  auto* area = new QWidget;
  area->setObjectName("messageArea");
  auto* areaBox = new QVBoxLayout(area);
  areaBox->setContentsMargins(0, 0, 0, 0);
  areaBox->setSpacing(0);
  areaBox->addWidget(log, 1);
  auto* notes = new QVBoxLayout;
  notes->setContentsMargins(pad, 0, pad, 0);
  notes->setSpacing(pad);
  notes->addWidget(mesh);
  notes->addWidget(typing);
  areaBox->addLayout(notes);
  view.SetCentre(area);

  auto* conversation = new Conversation(
      c, name, group, [c, options](protocol::VuruzMessage m) { send(*c, options, std::move(m)); },
      view.Container, log, typing, options.historyPage);
  conversation->open();
  log->scrollToBottom();

  c->conversations.clearUnread(name);
  return {view.Container, conversation};
}

}  // namespace

QWidget* OpenChat(const ChatWindowContext& context, const std::string& name,
                  const ChatWindowOptions& options) {
  return buildChat(context, name, options).first;
}

void handleChatOpen(const ChatWindowContext& context, const std::string& name,
                    const ChatWindowOptions& options) {
  if (name == kEchoEntryName) {
    run(context.startEchoTest);
    return;
  }
  QWidget* host = context.contentHost ? context.contentHost() : nullptr;
  if (host == nullptr) return;
  auto [view, conversation] = buildChat(context, name, options);
  conversation->watchHost(host);

  if (auto* stack = qobject_cast<QStackedWidget*>(host)) {
    // Pages other than this one leave the stack; an earlier conversation view retires itself
    // as soon as it is hidden.
    stack->addWidget(view);
    stack->setCurrentWidget(view);
    for (int i = stack->count() - 1; i >= 0; --i)
      if (QWidget* page = stack->widget(i); page != view) stack->removeWidget(page);
  } else {
    QLayout* layout = host->layout();
    if (layout == nullptr) layout = new QVBoxLayout(host);
    while (QLayoutItem* item = layout->takeAt(0)) {
      if (QWidget* w = item->widget()) w->hide();
      delete item;
    }
    layout->addWidget(view);
    view->show();
  }
  host->update();
}

void handleChatWindowOpen(const ChatWindowContext& context, const std::string& name,
                          const ChatWindowOptions& options) {
  if (context.windows && RaiseOpenWindow(*context.windows, name)) return;
  auto* window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(q("Chat: " + name));
  window->resize(600, 500);
  auto* box = new QVBoxLayout(window);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(OpenChat(context, name, options));
  if (context.windows) RegisterOpenWindow(*context.windows, name, window);
  window->show();
}

}  // namespace velto::app
