#pragma once
// Creating a group conversation: the "New Group Chat" dialog and the "convo_create" request.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/friend_info.hpp"
#include "protocol/vuruz_message.hpp"

class QWidget;

namespace velto::app {

// What the group dialog reaches.
struct GroupDialogContext {
  std::function<std::vector<FriendInfo>()> friends;  // the members to choose from
  std::function<std::string()> username;
  std::function<void(protocol::VuruzMessage)> send;  // the outbound path
  std::function<QWidget*()> mainWindow;              // what the dialog opens over
};

// "convo_" + Unix time in nanoseconds + "_" + the creator.
std::string NewConvoId(const std::string& me, std::int64_t unixNanos);

// Shows the dialog over the main window. "Create" with a blank name sends nothing; with no
// member checked it says "Select at least one contact". send defaults to the context's.
void showNewGroupDialog(const GroupDialogContext& context,
                        std::function<void(protocol::VuruzMessage)> send = {});

}  // namespace velto::app
