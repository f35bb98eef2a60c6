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

#include "chat/webrtc/connection_state.hpp"
#include "chat/webrtc/data_channel.hpp"
#include "chat/webrtc/ice_servers.hpp"

namespace velto::audio {
class AudioPump;
}

namespace velto::webrtc {

class PeerConnection;
class LocalAudioTrack;
class RemoteTrack;

// What the caller passes for one connection: the ICE servers (empty: the manager's own list).
struct Configuration {
  std::vector<IceServer> iceServers;
};

// Which media a new session carries. A data-only session serves file sending without a call.
enum class SessionMedia { AudioAndData, DataOnly };

struct OfferResult {
  std::shared_ptr<PeerConnection> connection;  // null on error
  std::string description;                     // JSON {"type","sdp"}
  std::string error;
  bool ok() const { return error.empty(); }
};

struct CallManagerOptions {
  // PulseAudio devices; empty means the server's default. The microphone is what the settings
  // chose; changing it takes effect with the next pump.
  std::string captureSource;
  std::string playbackSink;
  // Restrict ICE to loopback host candidates (tests and benchmarks on one machine).
  bool loopbackOnly = false;
  // A connected session that receives no audio for this long is reported as failed.
  std::chrono::milliseconds mediaTimeout{10000};
  // The stack's jitter buffer. Kept short: the playback queue behind it absorbs bursts too, and
  // every millisecond here is one more between mouth and ear.
  unsigned latencyMs = 20;
};

class CallManager {
 public:
  using CandidateCallback = std::function<void(const std::string& candidateJson)>;
  using StateCallback = std::function<void(const std::string& peer, ConnectionState state,
                                           const std::string& reason)>;
  using ChannelCallback =
      std::function<void(const std::string& peer, std::shared_ptr<DataChannel> channel)>;
  using RemoteVideoCallback = std::function<void(
      const std::string& peer, std::shared_ptr<RemoteTrack> track, int width, int height)>;
  using RemoteAudioCallback =
      std::function<void(const std::string& peer, std::shared_ptr<RemoteTrack> track)>;

  explicit CallManager(CallManagerOptions options = {});
  ~CallManager();
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // Starts the stack and makes this process's DTLS certificate on a thread of its own, once;
  // later calls return at once. The first session waits for it (and starts it if nobody did),
  // so calling this when a session becomes likely (a conversation opens, a call rings) saves
  // that session up to a second. Until then the stack takes no memory. Any thread.
  void Prepare();

  // Starts a session as the caller. The candidate callback gets each local candidate's JSON
  // text as it is gathered (never the end-of-gathering signal).
  OfferResult CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                          const Configuration& config = {},
                          SessionMedia media = SessionMedia::AudioAndData);
  // Starts a session as the callee from the caller's offer text; the result holds the answer.
  OfferResult HandleOffer(const std::string& peer, const std::string& offerJson,
                          CandidateCallback onCandidate, const Configuration& config = {});
  // Empty on success, otherwise the error text.
  std::string HandleAnswer(const std::string& peer, const std::string& answerJson);
  // A candidate that arrives before the peer's connection exists is kept (for a while) and
  // applied when HandleOffer makes it; that is not an error.
  std::string AddICECandidate(const std::string& peer, const std::string& candidateJson);
  void EndCall(const std::string& peer);
  void SetMuted(const std::string& peer, bool muted);
  bool isMuted(const std::string& peer);
  bool HasSession(const std::string& peer);

  // Replaces the default ICE server list (a sign-in result's TURN relay).
  void SetTurnConfig(const std::optional<protocol::TurnConfig>& turn);
  // The built-in relays (their TURN user name and password are settings).
  void SetDefaultRelays(const BuiltInRelays& relays);
  std::vector<IceServer> ICEServers();
  // The microphone for pumps started from now on.
  void SetCaptureSource(const std::string& source);

  // One encoded 20 ms frame to the peer's local track. Empty on success.
  std::string WriteAudio(const std::string& peer, std::span<const std::uint8_t> frame,
                         int durationMs);

  // The peer's "velto-data" channel, or null when there is none (yet).
  std::shared_ptr<DataChannel> DataChannelFor(const std::string& peer);
  // Called whenever a peer's channel is registered (open on the callee's side; on the caller's
  // side as soon as it is made, before it opens: wait for IsOpen or its open handler).
  void SetOnDataChannel(ChannelCallback callback);
  // Connection state changes, and media loss past mediaTimeout (Failed, with the reason).
  void SetOnConnectionState(StateCallback callback);
  void SetOnRemoteAudio(RemoteAudioCallback callback);
  void SetOnRemoteVideo(RemoteVideoCallback callback);

  // Mostly for tests and benchmarks: the state last reported for the peer.
  ConnectionState StateOf(const std::string& peer);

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
  ChannelCallback onDataChannel_;
  StateCallback onState_;
  RemoteAudioCallback onRemoteAudio_;
  RemoteVideoCallback onRemoteVideo_;
};

}  // namespace velto::webrtc
