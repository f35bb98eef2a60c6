#pragma once
// Conversations, in the main window's content area or in windows of their own: the view with
// its history, and the send, typing, file and call actions behind its buttons.
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/vuruz_message.hpp"
#include "store/messages.hpp"

class QWidget;

namespace velto::app {

class VeltoApp;

inline constexpr const char* kEchoEntryName = "Echo / Sound Test Service";
inline constexpr std::chrono::seconds kTypingNoticeGap{3};
inline constexpr int kHistoryPageSize = 60;

// What the actions reach outside the window; empty members take the product's own.
struct ChatWindowOptions {
  std::function<void(protocol::VuruzMessage)> send;            // app.SendMessage
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now
  std::function<QString(QWidget* parent)> chooseFile;          // the open-file dialog
  // Streams the file at path to the peer; the error text, empty on success. Without one,
  // Shell.sendFile; without that every send fails as with no data channel.
  std::function<std::string(const std::string& peer, const std::string& path)> sendFile;
  int historyPage = kHistoryPageSize;
};

// Sets Shell.openChat, Shell.openChatWindow and Shell.showGroupDialog.
void InstallChatWindows(VeltoApp& app, ChatWindowOptions options = {});

// The conversation as the only page of ContentStack; the echo entry opens the echo test.
void handleChatOpen(VeltoApp& app, const std::string& name, const ChatWindowOptions& options = {});
// The conversation's own window, or the one already open brought to the front.
void handleChatWindowOpen(VeltoApp& app, const std::string& name,
                          const ChatWindowOptions& options = {});
// A fresh view of the conversation, registered as its log and typing label until it is
// destroyed (or, in the content area, replaced by another page).
QWidget* OpenChat(VeltoApp& app, const std::string& name, const ChatWindowOptions& options = {});

// The send action's text rule: nothing for blank text, "/me " turned into "* <me> ".
std::optional<std::string> OutgoingText(const std::string& text, const std::string& me);

// The line under an own one-to-one message for its sending status; empty for kNone.
QString DeliveryText(store::SendingStatus status, const std::string& recipient);

// Drops the pinned key of peer, so the next key it presents is pinned afresh, and asks for it.
// The store is written off the UI thread, after the writes asked for before.
void forgetPeerKey(VeltoApp& app, const std::string& peer);

}  // namespace velto::app
