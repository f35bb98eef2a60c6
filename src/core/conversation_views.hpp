#pragma once
// What the dispatcher shows in the open conversations, without knowing how they are drawn. Called
// on the UI thread only (the dispatcher posts there first).
#include <string>

namespace velto::app {

class ConversationViews {
 public:
  virtual ~ConversationViews() = default;
  // A line of the system's own in the open view; nothing when none is open.
  virtual void showSystemLine(const std::string& chat, const std::string& text) = 0;
  // "<sender> is typing..." in the sender's open view.
  virtual void showTyping(const std::string& sender) = 0;
};

// No view anywhere: nothing shows. (Messages reach the views through the message service.)
class NoConversationViews : public ConversationViews {
 public:
  void showSystemLine(const std::string&, const std::string&) override {}
  void showTyping(const std::string&) override {}
};

}  // namespace velto::app
