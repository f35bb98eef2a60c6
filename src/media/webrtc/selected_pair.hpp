#pragma once
// Whether a call runs directly or through the relay is the first question when one sounds bad or
// takes long to connect, so the pair ICE chose is logged once a connection is up:
//   "[WebRTC] Candidate pair with %s: local %s %s, remote %s %s" (type and address of each side).
#include <gst/gst.h>

#include <string>

namespace velto::webrtc {

// Asks the connection's statistics for the selected pair and logs it when they arrive, on the
// stack's thread; never waits. Safe to call from the stack's own signal handlers.
void LogSelectedPair(GstElement* webrtcbin, const std::string& peer);

}  // namespace velto::webrtc
