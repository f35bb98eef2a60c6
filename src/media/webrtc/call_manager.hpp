#pragma once
// Every WebRTC session the client holds with other users, one per peer user name, on GStreamer's
// webrtcbin: one peer connection, the "velto-data" channel, a local PCMU track fed by the
// microphone pump, and whatever the peer sends. The manager carries no signalling itself: its
// callers move the description and candidate texts through the envelopes.
//
// Threads: every operation may block on the stack for a short while (a few hundred ms at most)
// and must not be called from the UI thread. Callbacks run on the stack's or the pump's threads,
// never with Mu held. Mu guards the per-peer tables and is never held while calling into the
// stack, PulseAudio or a callback.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/webrtc/call_stack.hpp"

namespace velto::audio {
class AudioPump;
}

namespace velto::webrtc {

class PeerConnection;
class LocalAudioTrack;
class RemoteTrack;

class CallManager final : public CallStack {
 public:
  explicit CallManager(CallManagerOptions options = {});
  ~CallManager();
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // Starts the stack and makes this process's DTLS certificate on a thread of its own, once;
  // later calls return at once. The first session waits for it (and starts it if nobody did),
  // so calling this when a session becomes likely (a conversation opens, a call rings) saves
  // that session up to a second. Until then the stack takes no memory. Any thread.
  void Prepare() override;

  // Starts a session as the caller. The candidate callback gets each local candidate's JSON
  // text as it is gathered (never the end-of-gathering signal).
  OfferResult CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                          const Configuration& config = {},
                          SessionMedia media = SessionMedia::AudioAndData) override;
  // Starts a session as the callee from the caller's offer text; the result holds the answer.
  OfferResult HandleOffer(const std::string& peer, const std::string& offerJson,
                          CandidateCallback onCandidate, const Configuration& config = {}) override;
  // Empty on success, otherwise the error text.
  std::string HandleAnswer(const std::string& peer, const std::string& answerJson) override;
  // A candidate that arrives before the peer's connection exists is kept (for a while) and
  // applied when HandleOffer makes it; that is not an error.
  std::string AddICECandidate(const std::string& peer, const std::string& candidateJson) override;
  void EndCall(const std::string& peer) override;
  void SetMuted(const std::string& peer, bool muted) override;
  bool isMuted(const std::string& peer) override;
  bool HasSession(const std::string& peer) override;

  // Replaces the default ICE server list (a sign-in result's TURN relay).
  void SetTurnConfig(const std::optional<protocol::TurnConfig>& turn) override;
  // The built-in relays (their TURN user name and password are settings).
  void SetDefaultRelays(const BuiltInRelays& relays) override;
  std::vector<IceServer> ICEServers() override;
  // The microphone for pumps started from now on.
  void SetCaptureSource(const std::string& source) override;
  // Echo cancellation and noise suppression for sessions started from now on.
  void SetEchoCancellation(bool on) override;

  // One encoded 20 ms frame to the peer's local track. Empty on success.
  std::string WriteAudio(const std::string& peer, std::span<const std::uint8_t> frame,
                         int durationMs) override;

  // The peer's "velto-data" channel, or null when there is none (yet).
  std::shared_ptr<DataChannel> DataChannelFor(const std::string& peer) override;
  // Called whenever a peer's channel is registered (open on the callee's side; on the caller's
  // side as soon as it is made, before it opens: wait for IsOpen or its open handler).
  void SetOnDataChannel(ChannelCallback callback) override;
  // Connection state changes, and media loss past mediaTimeout (Failed, with the reason).
  void SetOnConnectionState(StateCallback callback) override;
  void SetOnRemoteAudio(RemoteAudioCallback callback) override;
  void SetOnRemoteVideo(RemoteVideoCallback callback) override;

  // Mostly for tests and benchmarks: the state last reported for the peer.
  ConnectionState StateOf(const std::string& peer) override;

 private:
  friend class PeerConnection;
  struct PendingCandidate {
    std::string json;
    std::chrono::steady_clock::time_point received;
  };

  OfferResult startSession(const std::string& peer, CandidateCallback onCandidate,
                           const Configuration& config, SessionMedia media,
                           const std::string* offerJson);
  void setupDataChannel(const std::string& peer, std::shared_ptr<DataChannel> channel);
  void onStateChange(const std::string& peer, const PeerConnection* pc, ConnectionState state,
                     const std::string& reason);
  void onRemoteAudio(const std::string& peer, const PeerConnection* pc,
                     std::shared_ptr<RemoteTrack> track);
  void onRemoteVideo(const std::string& peer, const PeerConnection* pc,
                     std::shared_ptr<RemoteTrack> track);
  void drainRemote(const std::string& peer, std::shared_ptr<RemoteTrack> track);
  void startAudioPump(const std::string& peer);
  void stopAudioPump(const std::string& peer);
  bool isCurrent(const std::string& peer, const PeerConnection* pc);

  const CallManagerOptions options_;
  void waitPrepared();

  std::thread warmer_;  // starts GStreamer and makes the DTLS certificate once, on demand
  std::once_flag started_;
  std::once_flag warmed_;

  std::mutex Mu;
  std::map<std::string, std::shared_ptr<PeerConnection>> Connections;
  std::map<std::string, std::shared_ptr<DataChannel>> DataChannels;
  std::map<std::string, std::shared_ptr<LocalAudioTrack>> LocalTracks;
  std::map<std::string, std::shared_ptr<RemoteTrack>> RemoteTracks;
  std::map<std::string, std::shared_ptr<RemoteTrack>> RemoteVideoTracks;
  std::map<std::string, std::unique_ptr<audio::AudioPump>> pumps;
  std::map<std::string, bool> muted;
  std::map<std::string, bool> videoEnabled;
  std::map<std::string, ConnectionState> states;
  std::map<std::string, std::vector<PendingCandidate>> pendingCandidates;
  std::vector<IceServer> ICEServers_;
  BuiltInRelays relays_;
  std::optional<protocol::TurnConfig> turn_;
  std::string captureSource_;
  bool echoCancellation_;
  bool noiseSuppression_;
  ChannelCallback onDataChannel_;
  StateCallback onState_;
  RemoteAudioCallback onRemoteAudio_;
  RemoteVideoCallback onRemoteVideo_;
};

}  // namespace velto::webrtc
