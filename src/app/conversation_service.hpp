#pragma once
// Open conversations: the views registered for each conversation name (the newest one receives
// what arrives), the typing indicators with their hide timers, when the last typing notice went
// out, and the unread counts of conversations with no open view. UI thread only: the dispatcher
// reaches it through posts guarded by the application object's lifetime.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/chat_registries.hpp"
#include "core/conversation_views.hpp"
#include "core/observers.hpp"

namespace velto::app {

class ConversationService : public ConversationViews {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit ConversationService(std::chrono::milliseconds typingIndicatorTime)
      : typingTime_(typingIndicatorTime) {}
  ~ConversationService() override;
  ConversationService(const ConversationService&) = delete;
  ConversationService& operator=(const ConversationService&) = delete;

  // ---- the registries ----
  // A new view of the conversation; it receives what arrives until closed. typing may be null.
  void open(const std::string& name, ChatLog* log, TypingLabel* typing);
  // The view is gone: the newest other view of the conversation takes over, or, with none, what
  // arrives counts as unread again.
  void close(const std::string& name, const ChatLog* log);
  ChatLog* log(const std::string& name) const;
  TypingLabel* typingLabel(const std::string& name) const;
  // The views of the conversation, oldest first.
  std::vector<ChatLog*> views(const std::string& name) const;

  // ---- inbound ----
  // A bubble in the open view (true), or one more unread message (false).
  bool deliver(const std::string& name, const QString& author, const QString& text);
  // A message the user sent changed its sending status: every view of the conversation shows it.
  void showDelivery(const std::string& name, std::int64_t messageId, int sendingStatus);
  // A line of the system's own in the open view; nothing when none is open.
  void addSystemLine(const std::string& name, const QString& text);
  // "<sender> is typing..." in the open view for the indicator time after the last notice.
  void showTyping(const std::string& sender) override;

  // ---- the dispatcher's views ----
  bool showIncoming(const std::string& chat, const std::string& author,
                    const std::string& text) override {
    return deliver(chat, QString::fromStdString(author), QString::fromStdString(text));
  }
  void showSystemLine(const std::string& chat, const std::string& text) override {
    addSystemLine(chat, QString::fromStdString(text));
  }

  // ---- unread counts ----
  int unread(const std::string& name) const;
  std::map<std::string, int> unreadCounts() const { return unread_; }
  // True when there was a count to clear.
  bool clearUnread(const std::string& name);
  void setUnread(const std::string& name, int count);

  // ---- typing notices sent ----
  // True (and the time recorded) when no notice went to the conversation within gap.
  bool typingNoticeDue(const std::string& name, SteadyClock::time_point now,
                       SteadyClock::duration gap);

  // An unread count changed.
  Observers<> unreadChanged;

 private:
  struct View {
    ChatLog* log;
    TypingLabel* typing;
  };
  std::chrono::milliseconds typingTime_;
  std::map<std::string, std::vector<View>> views_;
  std::map<std::string, QPointer<QTimer>> typingTimers_;
  std::map<std::string, SteadyClock::time_point> lastTypingSent_;
  std::map<std::string, int> unread_;
};

}  // namespace velto::app
