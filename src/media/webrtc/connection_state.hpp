#pragma once
// A peer connection's state, with the names the log uses.
namespace velto::webrtc {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* ConnectionStateName(ConnectionState state);

}  // namespace velto::webrtc
