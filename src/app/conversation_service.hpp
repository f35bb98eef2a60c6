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
#include <optional>
#include <string>
#include <vector>

#include "app/chat_registries.hpp"
#include "core/conversation_views.hpp"
#include "core/message_service.hpp"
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
  // A row was written: every view of its conversation shows it. With none open, a message from
  // someone other than me counts as unread and comes back as the notice to raise.
  struct Notice {
    std::string title;
    std::string text;
  };
  std::optional<Notice> onMessageAdded(const MessageAdded& added, const std::string& me);
  // A message the user sent changed its sending status: every view of the conversation shows it.
  void showDelivery(const std::string& name, std::int64_t messageId, int sendingStatus);
  // A line of the system's own in the open view; nothing when none is open.
  void addSystemLine(const std::string& name, const QString& text);
  // "<sender> is typing..." in the open view for the indicator time after the last notice.
  void showTyping(const std::string& sender) override;

  // ---- the dispatcher's views ----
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

  // The unread count of a conversation changed.
  Observers<std::string> unreadChanged;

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
