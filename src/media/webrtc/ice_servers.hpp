#pragma once
// ICE server lists: the default list with its TURN entry, and the URL forms of the stack.
#include <optional>
#include <string>
#include <vector>

#include "protocol/vuruz_message.hpp"

namespace velto::webrtc {

// One ICE server as the browser API writes it ("stun:host:port", "turn:host:port?transport=tcp");
// the credential is always a password.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The built-in relays. The TURN user name and password are settings with these defaults.
struct BuiltInRelays {
  std::string stunHost = "stun.l.google.com";
  std::string turnHost = "openrelay.metered.ca";
  std::string turnUsername = "openrelayproject";
  std::string turnPassword = "openrelayproject";
};

// Exactly two entries: the public STUN server, then one TURN entry chosen from the sign-in
// result's relay (when it has a URL), DAVEVI_TURN_URL/_USER/_PASS, or the built-in relay. The
// sign-in's one "turn:" URL is offered over UDP and over TCP ("?transport=tcp"), so a network
// that lets no UDP out still reaches the relay; a "turns:" URL or one naming its transport is
// offered as given.
std::vector<IceServer> iceServers(const std::optional<protocol::TurnConfig>& turn,
                                  const BuiltInRelays& relays = {});

// The servers one session uses: the default list when the call names none; the call's own list
// when it names a TURN server; otherwise the call's list with the default list's TURN entries
// added, so no call is left without a relay when no direct path exists.
std::vector<IceServer> SessionIceServers(const std::vector<IceServer>& perCall,
                                         const std::vector<IceServer>& defaults);

// Whether a URL names a TURN server ("turn:" or "turns:").
bool IsTurnUrl(const std::string& url);

// The three public STUN servers the call windows use.
std::vector<IceServer> CallStunServers();

// "stun:host:port" → "stun://host:port" (the form webrtcbin takes); empty when not a STUN URL.
std::string StunUrlForStack(const std::string& url);
// "turn:host:port?transport=tcp" with user and password → "turn://user:pass@host:port?..." with
// user and password percent-encoded; "turns:" keeps its scheme. Empty when not a TURN URL.
std::string TurnUrlForStack(const std::string& url, const std::string& username,
                            const std::string& credential);

}  // namespace velto::webrtc
