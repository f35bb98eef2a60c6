#pragma once
// Conversations, in the main window's content area or in windows of their own: the view with
// its history, and the send, typing, file and call actions behind its buttons.
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/open_windows.hpp"
#include "protocol/vuruz_message.hpp"
#include "store/messages.hpp"

class QWidget;

namespace velto::store {
class Database;
}
namespace velto::ui {
class AeroSlicer;
}

namespace velto::app {

class ConversationService;
class MessageService;

inline constexpr const char* kEchoEntryName = "Echo / Sound Test Service";
inline constexpr std::chrono::seconds kTypingNoticeGap{3};
inline constexpr int kHistoryPageSize = 60;

// What a conversation reaches outside its view. Built by the application
// (app/window_contexts.hpp); tests build their own from real services. Empty callbacks are
// skipped.
struct ChatWindowContext {
  MessageService& messages;            // sending, Retry
  ConversationService& conversations;  // the view's registration, unread counts, typing notices
  store::Database& db;                 // read only: history pages, group names, pinned fingerprints
  std::function<std::string()> username;
  std::function<void(protocol::VuruzMessage)> send;  // the outbound path
  std::function<std::string()> ownFingerprint;       // empty before there are keys
  // Drops the contact's pinned key so the next one is pinned afresh ("Forget key").
  std::function<void(const std::string& peer)> forgetKey;
  std::function<std::string()> serverAddress;
  std::function<std::shared_ptr<const ui::AeroSlicer>()> slicer;
  // The lane sends and retries write their rows on, off the UI thread; empty: at once.
  std::function<void(std::function<void()>)> writeInBackground;
  // A call or a file is likely soon: the media stack starts meanwhile.
  std::function<void()> prepareMedia;
  std::function<void(const std::string& peer)> startCall;
  std::function<void(const std::string& peer)> startVideoCall;
  std::function<void()> startEchoTest;
  // Streams the file at path to the peer; the error text when it cannot start.
  std::function<std::string(const std::string& peer, const std::string& path)> sendFile;
  std::function<QWidget*()> dialogParent;  // the main window, when there is one
  std::function<QWidget*()> contentHost;   // the main window's content area
  WindowRegistry* windows = nullptr;       // conversations in windows of their own
};

// What the actions reach outside the window; empty members take the context's.
struct ChatWindowOptions {
  std::function<void(protocol::VuruzMessage)> send;            // the context's send
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now
  std::function<QString(QWidget* parent)> chooseFile;          // the open-file dialog
  // Streams the file at path to the peer; the error text, empty on success. Without one, the
  // context's; without that every send fails as with no data channel.
  std::function<std::string(const std::string& peer, const std::string& path)> sendFile;
  int historyPage = kHistoryPageSize;
};

// The conversation as the only page of the content area; the echo entry opens the echo test.
void handleChatOpen(const ChatWindowContext& context, const std::string& name,
                    const ChatWindowOptions& options = {});
// The conversation's own window, or the one already open brought to the front.
void handleChatWindowOpen(const ChatWindowContext& context, const std::string& name,
                          const ChatWindowOptions& options = {});
// A fresh view of the conversation, registered as its log and typing label until it is
// destroyed (or, in the content area, replaced by another page).
QWidget* OpenChat(const ChatWindowContext& context, const std::string& name,
                  const ChatWindowOptions& options = {});

// The send action's text rule: nothing for blank text, "/me " turned into "* <me> ".
std::optional<std::string> OutgoingText(const std::string& text, const std::string& me);

// The line under an own one-to-one message for its sending status; empty for kNone.
QString DeliveryText(store::SendingStatus status, const std::string& recipient);

}  // namespace velto::app
