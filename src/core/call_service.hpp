#pragma once
// The seam between the client core and the calls module.
//
// The dispatcher hands every call envelope to the one installed CallService:
//   "call_offer"    -> OnCallOffer (on the UI thread), with the call configuration the
//                      incoming-call dialog answers with; the service plays the ring itself,
//                      once, when it rings;
//   "call_restart"  -> OnCallRestart (on the UI thread; nothing rings);
//   "call_answer"   -> HandleAnswer (on the dispatcher's task), error text logged;
//   "ice_candidate" -> AddICECandidate (on the dispatcher's task), error text logged;
//   "call_end"      -> OnCallEnded (on the UI thread, after "CallHangup.wav" played), then the
//                      peer's call window is closed if still open (SessionLinks);
//   "call_reject"   -> OnCallRejected (on the UI thread, after "CallHangup.wav" played);
//   "call_error"    -> OnCallError (on the UI thread); a notification when it shows nowhere;
//   the "turn_config" of a successful "auth_result" -> SetTurn (on the dispatcher's task; a
//                      service installed later receives the last one at once).
// Fields that were sealed arrive opened. The service sends its own envelopes ("call_offer",
// "call_answer", "ice_candidate", "call_end", "call_reject") through CallLinks::send, which seals
// them for the peer, never blocks and falls back to the mesh like every other envelope.
// Methods run on the named threads and must not block them: no dialling, no waiting.
// The calls module installs its service with Session::SetCallService and takes its CallLinks
// from Session::callLinks().
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/vuruz_message.hpp"

namespace velto::app {

// One ICE server entry of a call configuration.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The WebRTC configuration a call is made or answered with; every other setting stays at the
// stack's default.
struct CallConfiguration {
  std::vector<IceServer> iceServers;
  bool operator==(const CallConfiguration&) const = default;
};

// Three public STUN servers on UDP port 19302: the configuration both sides of a call use. The
// call stack adds the client's TURN relay to it (the sign-in's, DAVEVI_TURN_*, or the built-in
// one), so a call without a direct path still connects through the relay.
CallConfiguration DefaultCallConfiguration();

// What the core offers the calls module.
struct CallLinks {
  // The outbound path (SendMessage): seals, queues, falls back to the mesh; any thread.
  std::function<void(protocol::VuruzMessage)> send;
  // The signed-in user's name, the sender of every envelope.
  std::function<std::string()> username;
  // A sound cue by file name ("CallOutgoing.wav"); silent when sounds are off.
  std::function<void(const std::string& file)> playSound;
};

class CallService {
 public:
  virtual ~CallService() = default;

  // The peer rings: show the incoming-call dialog (showIncomingCallDialog). UI thread.
  virtual void OnCallOffer(const std::string& peer, const std::string& sdp,
                           const CallConfiguration& configuration) = 0;
  // The peer offers a fresh connection for the call in progress with it (its path was lost):
  // answer it in place of the old one, or ignore it when there is no such call. UI thread.
  virtual void OnCallRestart(const std::string& peer, const std::string& sdp) {
    (void)peer;
    (void)sdp;
  }
  // Applies the callee's answer (also to a renewed connection); the error text, empty on success.
  // Dispatcher's task.
  virtual std::string HandleAnswer(const std::string& peer, const std::string& sdp) = 0;
  // Adds one trickled candidate; the error text, empty on success. Dispatcher's task.
  virtual std::string AddICECandidate(const std::string& peer, const std::string& candidate) = 0;
  // The peer hung up or declined: end whatever is left of its call. UI thread.
  virtual void OnCallEnded(const std::string& peer) = 0;
  // The peer declined the call. UI thread.
  virtual void OnCallRejected(const std::string& peer) { OnCallEnded(peer); }
  // The server could not place a call ("bob is offline"); true when a call window shows it.
  // UI thread.
  virtual bool OnCallError(const std::string& error) { return false; }
  // The TURN relay the server offered at sign-in. Dispatcher's task.
  virtual void SetTurn(const protocol::TurnConfig& turn) = 0;
  // A call or a file with someone is likely soon (their conversation opened): start the media
  // stack ahead of it instead of at the first session. UI thread; returns at once.
  virtual void PrepareMedia() {}
  // Echo cancellation and noise suppression for calls started from now on. UI thread.
  virtual void SetEchoCancellation(bool) {}
};

}  // namespace velto::app
