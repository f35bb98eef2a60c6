#pragma once
// What the dispatcher may change in open conversations. The chat views register these; all
// calls happen on the UI thread.
#include <QString>
#include <cstdint>

#include "store/messages.hpp"

class QWidget;

namespace velto::app {

class ChatLog {
 public:
  virtual ~ChatLog() = default;
  virtual void addBubble(const QString& author, const QString& text, bool mine) = 0;
  // A stored row of the conversation (received, or sent from any view of it).
  virtual void addMessage(const store::StoredMessage& row, bool mine) {
    addBubble(QString::fromStdString(row.author), QString::fromStdString(row.body), mine);
  }
  virtual void refresh() = 0;
  // The stored message messageId (one the user sent) changed its sending status.
  virtual void showDelivery(std::int64_t messageId, int sendingStatus) {}
  // Puts a widget (a file transfer's row) after the bubbles; false when the log cannot show
  // it, and the caller keeps it.
  virtual bool addWidget(QWidget* widget) { return false; }
};

class TypingLabel {
 public:
  virtual ~TypingLabel() = default;
  virtual void setText(const QString& text) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

}  // namespace velto::app
