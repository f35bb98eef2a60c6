#pragma once
// One peer connection on webrtcbin: its own pipeline with the voice send branch (Opus offered
// first, PCMU as the fallback, echo cancellation before both), the data channel, and the branches
// for what the peer sends. Offer, answer and descriptions are made
// synchronously (each waits a few seconds at most for the stack); candidates and state changes
// come back through the handlers on the stack's threads. No lock is held while waiting for the
// stack or calling a handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/webrtc/audio_codecs.hpp"
#include "media/webrtc/connection_state.hpp"
#include "media/webrtc/ice_servers.hpp"
#include "media/webrtc/signalling_json.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstCaps GstCaps;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace velto::webrtc {

class GstDataChannel;
class RemoteTrack;
struct VoiceCapsAnswer;

// The local voice track: one 20 ms frame of µ-law at a time into the send branch, which encodes
// it again with the negotiated codec.
class LocalAudioTrack {
 public:
  explicit LocalAudioTrack(GstElement* appsrc);
  ~LocalAudioTrack();
  // Frames written before the codec is chosen are dropped: the branch has no encoder yet.
  std::string Write(std::span<const std::uint8_t> frame, int durationMs);
  void Close();  // later writes fail
  void SetEncoderReady() { encoderReady_ = true; }

 private:
  std::mutex mu_;
  GstElement* appsrc_;
  std::atomic<bool> encoderReady_{false};
};

struct PeerConnectionHandlers {
  std::function<void(const IceCandidate& candidate)> onCandidate;
  std::function<void(ConnectionState state, const std::string& reason)> onState;
  // The peer's channel, once open (callee side).
  std::function<void(std::shared_ptr<GstDataChannel> channel)> onDataChannel;
  std::function<void(std::shared_ptr<RemoteTrack> track)> onRemoteTrack;
};

struct PeerConnectionOptions {
  std::vector<IceServer> iceServers;
  bool loopbackOnly = false;
  // How long the jitter buffer waits for a missing packet before it is concealed.
  unsigned latencyMs = 40;
  // Offered in this order; the answerer takes the offer's first that is also here.
  std::vector<AudioCodec> audioCodecs = DefaultAudioCodecs();
  // The dynamic payload type our offers give Opus; an answer takes the peer's numbering.
  int opusPayloadType = kOpusPayloadType;
  // Echo cancellation of the microphone against what the speaker plays, and noise suppression.
  bool echoCancellation = true;
  bool noiseSuppression = true;
  // Tests and benchmarks only: this share of outgoing voice packets is dropped before the
  // stack sends them, standing in for a lossy link.
  double sendLossPercent = 0;
  // Tests and benchmarks only: outgoing voice packets leave this much later, each off by up to
  // the jitter either way (in order, as a queue on the path would keep them).
  unsigned sendDelayMs = 0;
  unsigned sendJitterMs = 0;
};

class PeerConnection {
 public:
  PeerConnection(std::string peer, PeerConnectionHandlers handlers);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Builds and starts the pipeline. Empty on success.
  std::string Start(const PeerConnectionOptions& options);
  // The caller's channel (ordered, reliable).
  std::string CreateDataChannel(const std::string& label, std::shared_ptr<GstDataChannel>& out);
  // The voice send branch. Before CreateOffer, or before CreateAnswer on the callee.
  std::string AddAudioTrack(std::shared_ptr<LocalAudioTrack>& out);
  // Lets a peer's RTP video be negotiated (VP8, VP9, H.264), without sending any.
  std::string AddVideoReceiver();

  std::string CreateOffer(std::string& sdp);
  std::string CreateAnswer(std::string& sdp);
  std::string SetRemoteDescription(const SessionDescription& description);
  // Kept until the remote description is set, then applied in order.
  std::string AddIceCandidate(const IceCandidate& candidate);
  // Whether the candidate names ICE credentials other than the remote description's: it belongs
  // to another connection with the peer. False while no remote description is set. Any thread;
  // never waits for the stack.
  bool ForOtherSession(const IceCandidate& candidate);

  // Ends the pipeline: the data channel and remote tracks end, no handler fires afterwards.
  void Close();

  const std::string& peer() const { return peer_; }
  // The codec the voice is sent with, once the answer is known.
  std::optional<AudioCodec> SendCodec();
  // When the peer's audio last arrived (the start of the watch until then).
  std::chrono::steady_clock::time_point LastRemoteMedia() const;
  void RestartMediaWatch();

 private:
  std::string setDescription(const char* signal, int type, const std::string& sdp);
  std::string createDescription(const char* signal, const char* field, std::string& sdp);
  std::string applyCandidate(const IceCandidate& candidate);
  void onIceCandidate(unsigned mline, const char* candidate);
  void onStateNotify();
  void onIceStateNotify();
  void onPadAdded(GstPad* pad);
  void onRemoteChannel(GstWebRTCDataChannel* channel);
  void registerRemoteChannel(const std::shared_ptr<GstDataChannel>& channel);
  void reportState(ConnectionState state, const std::string& reason);
  // Points the send branch at the codec the answer chose.
  void selectSendCodec(const std::string& answerSdp);
  // Numbers our codecs as the peer's offer does, so the answer can take them.
  void adoptOfferedPayloadTypes(const std::string& offerSdp);
  GstElement* makeAudioReceiver(const std::string& encoding, GstElement*& last);

  friend struct PeerConnectionSignals;

  const std::string peer_;
  PeerConnectionHandlers handlers_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  PeerConnectionOptions options_;
  // The far end's voice as the speaker plays it, for the echo canceller; made with the send
  // branch, since the canceller looks it up by name when it starts.
  GstElement* echoProbe_ = nullptr;
  std::string echoProbeName_;
  // The send branch up to the encoder, and the element the encoder feeds into the stack.
  GstElement* sendTail_ = nullptr;
  GstElement* sendHead_ = nullptr;
  // What the send branch tells the stack it can send; shared with the branch's query probe.
  std::shared_ptr<VoiceCapsAnswer> voiceCaps_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // everything below
  std::vector<MediaSection> localSections_;
  std::vector<MediaSection> remoteSections_;
  bool remoteSet_ = false;
  std::vector<IceCandidate> pendingRemote_;
  std::shared_ptr<LocalAudioTrack> audio_;
  std::shared_ptr<GstDataChannel> localChannel_;
  std::shared_ptr<GstDataChannel> remoteChannel_;
  std::vector<std::shared_ptr<GstDataChannel>> unopenedRemote_;
  std::vector<std::shared_ptr<RemoteTrack>> remoteTracks_;
  std::optional<AudioCodec> sendCodec_;
  bool echoProbeUsed_ = false;
  int lastState_ = -1;
  int lastIceState_ = -1;

  std::atomic<std::int64_t> lastRemoteMediaNs_{0};
};

}  // namespace velto::webrtc
