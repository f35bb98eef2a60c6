#pragma once
// Creating a group conversation: the "New Group Chat" dialog and the "convo_create" request.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/vuruz_message.hpp"

namespace velto::app {

class VeltoApp;

// "convo_" + Unix time in nanoseconds + "_" + the creator.
std::string NewConvoId(const std::string& me, std::int64_t unixNanos);

// Shows the dialog over MainWindow. "Create" with a blank name sends nothing; with no member
// checked it says "Select at least one contact". send defaults to app.SendMessage.
void showNewGroupDialog(VeltoApp& app, std::function<void(protocol::VuruzMessage)> send = {});

}  // namespace velto::app
