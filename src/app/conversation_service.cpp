/*
 * Sends each event to the views registered under a conversation name. A stored message reaches
 * every view, and with none registered it raises the unread count and yields a notice unless the
 * user wrote it. Typing text and system lines go to the last registered view alone. Unread counts
 * and typing times sit in maps of their own, so they outlast the views.
 */
#include "app/conversation_service.hpp"

#include <algorithm>

namespace velto::app {

// A pending timer's handler uses this object, so none may outlive it. A timer already destroyed
// reads as null here, and deleting null does nothing.
ConversationService::~ConversationService() {
  for (auto& [name, timer] : typingTimers_) delete timer.data();
}

void ConversationService::open(const std::string& name, ChatLog* log, TypingLabel* typing) {
  if (log == nullptr) return;
  views_[name].push_back(View{log, typing});
}

void ConversationService::close(const std::string& name, const ChatLog* log) {
  auto it = views_.find(name);
  if (it == views_.end()) return;
  auto& list = it->second;
  list.erase(
      std::remove_if(list.begin(), list.end(), [log](const View& v) { return v.log == log; }),
      list.end());
  // Dropping the emptied entry keeps names without a view out of the map.
  if (list.empty()) views_.erase(it);
}

ChatLog* ConversationService::log(const std::string& name) const {
  auto it = views_.find(name);
  return it == views_.end() || it->second.empty() ? nullptr : it->second.back().log;
}

TypingLabel* ConversationService::typingLabel(const std::string& name) const {
  auto it = views_.find(name);
  return it == views_.end() || it->second.empty() ? nullptr : it->second.back().typing;
}

std::vector<ChatLog*> ConversationService::views(const std::string& name) const {
  std::vector<ChatLog*> out;
  auto it = views_.find(name);
  if (it != views_.end())
    for (const View& v : it->second) out.push_back(v.log);
  return out;
}

std::optional<ConversationService::Notice> ConversationService::onMessageAdded(
    const MessageAdded& added, const std::string& me) {
  const bool mine = added.row.author == me;
  // This is a copy, so the loop's iterators stay valid if a view is registered or closed while a
  // row is being added.
  const std::vector<ChatLog*> shown = views(added.chat);
  for (ChatLog* view : shown) {
    view->addMessage(added.row, mine);
    view->refresh();
  }
  if (!shown.empty() || mine) return std::nullopt;
  // A missing entry starts at 0, so the first unseen message makes it 1. The count is raised
  // before subscribers are told, so they read the new value.
  ++unread_[added.chat];
  unreadChanged(added.chat);
  // A conversation with one contact is named after them; any other is a group's.
  const std::string& author = added.row.author;
  if (added.chat == author) return Notice{"Message from " + author, added.row.body};
  return Notice{author + " in group", added.row.body};
}

void ConversationService::showDelivery(const std::string& name, std::int64_t messageId,
                                       int sendingStatus) {
  for (ChatLog* view : views(name)) view->showDelivery(messageId, sendingStatus);
}

void ConversationService::addSystemLine(const std::string& name, const QString& text) {
  ChatLog* target = log(name);
  if (target == nullptr) return;
  target->addBubble(QStringLiteral("system"), text, false);
  target->refresh();
}

void ConversationService::showTyping(const std::string& sender) {
  TypingLabel* label = typingLabel(sender);
  if (label == nullptr) return;
  label->setText(QString::fromStdString(sender + " is typing..."));
  label->show();
  auto old = typingTimers_.find(sender);
  // The old timer must go, or it would hide the label early: with a 3000 ms indicator time and
  // notices at 0 and 2000 ms, the label hides at 5000, not 3000.
  if (old != typingTimers_.end()) {
    delete old->second.data();
    typingTimers_.erase(old);
  }
  auto* timer = new QTimer;
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [this, sender, timer] {
    // The chat may have closed meanwhile: only a still-registered label is hidden.
    if (TypingLabel* current = typingLabel(sender)) current->hide();
    auto entry = typingTimers_.find(sender);
    if (entry != typingTimers_.end() && entry->second == timer) typingTimers_.erase(entry);
    // The timer is still emitting its signal here, so it cannot be deleted on the spot.
    timer->deleteLater();
  });
  typingTimers_[sender] = timer;
  timer->start(static_cast<int>(typingTime_.count()));
}

int ConversationService::unread(const std::string& name) const {
  auto it = unread_.find(name);
  return it == unread_.end() ? 0 : it->second;
}

bool ConversationService::clearUnread(const std::string& name) {
  // The entry's presence decides, not its value: a count set to 0 still returns true and notifies.
  if (unread_.erase(name) == 0) return false;
  unreadChanged(name);
  return true;
}

void ConversationService::setUnread(const std::string& name, int count) {
  unread_[name] = count;
  unreadChanged(name);
}

bool ConversationService::typingNoticeDue(const std::string& name, SteadyClock::time_point now,
                                          SteadyClock::duration gap) {
  auto last = lastTypingSent_.find(name);
  // A refusal leaves the recorded time alone, so the gap runs from the last approved notice. With
  // a gap of 3 s and a notice at 10 s, 13 s is refused and anything later passes.
  if (last != lastTypingSent_.end() && now - last->second <= gap) return false;
  lastTypingSent_[name] = now;
  return true;
}

}  // namespace velto::app
