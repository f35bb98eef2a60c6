#pragma once
// What the client asks of the WebRTC stack: one session per peer user name with its data channel,
// audio track and the peer's tracks. CallManager is the stack itself; the client reaches it
// through the media module (media_module.hpp), loaded the first time a session is likely.
//
// Threads: every operation may block for a short while and must not be called from the UI
// thread, except HasSession, isMuted and StateOf. Callbacks run on the stack's threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/webrtc/audio_codecs.hpp"
#include "media/webrtc/connection_state.hpp"
#include "media/webrtc/data_channel.hpp"
#include "media/webrtc/ice_servers.hpp"

namespace velto::webrtc {

class PeerConnection;
class RemoteTrack;

// What the caller passes for one connection: the ICE servers (empty: the manager's own list; a
// list that names no TURN server gets the manager's relay added, see SessionIceServers).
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
  // A connected session that receives no audio for this long is reported as disconnected (its
  // path may be back in a moment, or the call renews it), and for mediaTimeout as failed.
  std::chrono::milliseconds mediaGap{2000};
  std::chrono::milliseconds mediaTimeout{10000};
  // How long the stack's jitter buffer waits for a late or missing packet before the decoder
  // conceals it. In-order packets pass at once, so this costs delay only around a loss; the
  // playback queue behind it absorbs uneven arrival.
  unsigned latencyMs = 40;
  // Voice codecs in the order offered (a peer that knows only PCMU gets PCMU).
  std::vector<AudioCodec> audioCodecs = DefaultAudioCodecs();
  // The dynamic payload type our offers give Opus; an answer takes the peer's numbering.
  int opusPayloadType = kOpusPayloadType;
  // Echo cancellation and noise suppression for sessions started from now on (the settings'
  // switch sets both; tests that play steady tones turn suppression off, since a steady tone is
  // what it removes).
  bool echoCancellation = true;
  bool noiseSuppression = true;
  // Tests and benchmarks only: share of outgoing voice packets dropped, in percent.
  double sendLossPercent = 0;
  // Tests and benchmarks only: outgoing voice delayed by this, give or take the jitter.
  unsigned sendDelayMs = 0;
  unsigned sendJitterMs = 0;
};

class CallStack {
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

  virtual ~CallStack() = default;

  // Starts the stack ahead of the first session (see CallManager::Prepare). Any thread.
  virtual void Prepare() = 0;
  virtual OfferResult CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                                  const Configuration& config = {},
                                  SessionMedia media = SessionMedia::AudioAndData) = 0;
  virtual OfferResult HandleOffer(const std::string& peer, const std::string& offerJson,
                                  CandidateCallback onCandidate,
                                  const Configuration& config = {}) = 0;
  // Empty on success, otherwise the error text.
  virtual std::string HandleAnswer(const std::string& peer, const std::string& answerJson) = 0;
  virtual std::string AddICECandidate(const std::string& peer,
                                      const std::string& candidateJson) = 0;
  virtual void EndCall(const std::string& peer) = 0;
  virtual void SetMuted(const std::string& peer, bool muted) = 0;
  virtual bool isMuted(const std::string& peer) = 0;
  virtual bool HasSession(const std::string& peer) = 0;

  virtual void SetTurnConfig(const std::optional<protocol::TurnConfig>& turn) = 0;
  virtual void SetDefaultRelays(const BuiltInRelays& relays) = 0;
  virtual std::vector<IceServer> ICEServers() = 0;
  virtual void SetCaptureSource(const std::string& source) = 0;
  // Echo cancellation and noise suppression together, for sessions started from now on.
  virtual void SetEchoCancellation(bool on) = 0;

  // One encoded 20 ms frame to the peer's local track. Empty on success.
  virtual std::string WriteAudio(const std::string& peer, std::span<const std::uint8_t> frame,
                                 int durationMs) = 0;

  virtual std::shared_ptr<DataChannel> DataChannelFor(const std::string& peer) = 0;
  virtual void SetOnDataChannel(ChannelCallback callback) = 0;
  virtual void SetOnConnectionState(StateCallback callback) = 0;
  virtual void SetOnRemoteAudio(RemoteAudioCallback callback) = 0;
  virtual void SetOnRemoteVideo(RemoteVideoCallback callback) = 0;

  virtual ConnectionState StateOf(const std::string& peer) = 0;
};

}  // namespace velto::webrtc
