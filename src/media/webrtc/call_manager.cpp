/*
 * Runs the WebRTC sessions with other users, from warm-up to teardown, in tables keyed by peer and
 * guarded by Mu. CreateOffer and HandleOffer meet in startSession, which builds the connection
 * first and lists it in the tables once its description is ready. Stack events come back through
 * handlers that carry a connection pointer, so events of a replaced connection leave the tables
 * alone. A Connected state starts the microphone pump, whose hooks write frames through WriteAudio
 * and report silence through onStateChange. The usual pattern is to copy pointers or callbacks
 * under Mu, release it, then call them.
 */
#include "media/webrtc/call_manager.hpp"

#include <gst/gst.h>

#include <cstring>

#include "common/log.hpp"
#include "media/audio/audio_pump.hpp"
#include "media/audio/pcmu.hpp"
#include "media/audio/playback.hpp"
#include "media/audio/pulse_client.hpp"
#include "media/webrtc/gst_data_channel.hpp"
#include "media/webrtc/peer_connection.hpp"
#include "media/webrtc/remote_track.hpp"

namespace velto::webrtc {

namespace {

// Candidates that wait for their connection are dropped after this long.
constexpr auto kPendingCandidateLife = std::chrono::seconds(60);
// Limit per peer. AddICECandidate refuses a new candidate when it is reached, while startSession
// drops the oldest when it puts candidates back.
constexpr std::size_t kMaxPendingCandidates = 64;

// GStreamer's start (a plugin scan when its registry cache is missing) and the first DTLS
// certificate of a process (up to a second) are paid on a thread of their own before the first
// session, not at start-up: the stack's registry and plugins cost several MiB that a client
// which never calls should not carry. Warming the other elements too gained nothing
// measurable in the first call and cost about 5 MiB.
void warmUp() {
  gst_init(nullptr, nullptr);
  // A lookup only: the reference that find returns is dropped at once, and a missing element is
  // logged without stopping the warm-up.
  for (const char* codec : {"rtppcmupay", "rtppcmudepay", "opusenc", "rtpopuspay", "webrtcbin"})
    if (GstElementFactory* f = gst_element_factory_find(codec))
      gst_object_unref(f);
    else
      Logf("Failed to register PCMU: no %s element", codec);
  // A new element has a floating reference. ref_sink turns it into a real one, so the unref that
  // follows destroys the element.
  if (GstElement* e = gst_element_factory_make("dtlsdec", nullptr))
    gst_object_unref(gst_object_ref_sink(e));
}

}  // namespace

// options_ is const, so the three settings that setters may change later are copied into members
// of their own, which Mu guards.
CallManager::CallManager(CallManagerOptions options)
    : options_(std::move(options)),
      captureSource_(options_.captureSource),
      echoCancellation_(options_.echoCancellation),
      noiseSuppression_(options_.noiseSuppression) {
  // Until SetTurnConfig or SetDefaultRelays rebuilds it, the list is the one made without a TURN
  // relay.
  ICEServers_ = iceServers(std::nullopt);
}

CallManager::~CallManager() {
  // Using up the flag also waits for a Prepare that is inside its call_once, so warmer_ no longer
  // changes when the join below looks at it. A std::thread destroyed while still joinable would
  // end the process.
  std::call_once(started_, [] {});  // a late Prepare starts nothing
  waitPrepared();
  std::vector<std::string> peers;
  {
    // The names are copied first because EndCall takes Mu itself and erases from Connections,
    // which would break a loop running over the map.
    std::lock_guard lock(Mu);
    for (const auto& [peer, pc] : Connections) peers.push_back(peer);
  }
  for (const auto& peer : peers) EndCall(peer);
}

void CallManager::Prepare() {
  std::call_once(started_, [this] { warmer_ = std::thread(warmUp); });
}

// Join may run only once, yet several sessions can start together: call_once lets one of them join
// and holds the others until the join is done. Call Prepare first, otherwise warmed_ is used up
// with no thread to wait for.
void CallManager::waitPrepared() {
  std::call_once(warmed_, [this] {
    if (warmer_.joinable()) warmer_.join();
  });
}

OfferResult CallManager::CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                                     const Configuration& config, SessionMedia media) {
  // The null offer text marks the caller's role in startSession.
  return startSession(peer, std::move(onCandidate), config, media, nullptr);
}

OfferResult CallManager::HandleOffer(const std::string& peer, const std::string& offerJson,
                                     CandidateCallback onCandidate, const Configuration& config) {
  // The media value passed here is only a placeholder; startSession replaces it with what the
  // offer's sections contain.
  return startSession(peer, std::move(onCandidate), config, SessionMedia::AudioAndData, &offerJson);
}

// Shared path of both roles: a null offerJson means we make the offer, otherwise we answer the one
// given. Any error before the tables are updated returns with the peer's earlier session and its
// waiting candidates untouched.
OfferResult CallManager::startSession(const std::string& peer, CandidateCallback onCandidate,
                                      const Configuration& config, SessionMedia media,
                                      const std::string* offerJson) {
  OfferResult result;
  SessionDescription offer;
  if (offerJson != nullptr) {
    // Parsed before the warm-up, so a malformed offer costs neither the wait nor a connection.
    result.error = ParseDescription(*offerJson, "offer", offer);
    if (!result.error.empty()) return result;
    // An offer without an audio section gets a data-only session, and therefore no local track and
    // no microphone pump.
    media = SessionMedia::DataOnly;
    for (const auto& section : MediaSections(offer.sdp))
      if (section.kind == "audio") media = SessionMedia::AudioAndData;
  }
  // The first session waits for the certificate instead of making a second one.
  Prepare();
  waitPrepared();

  PeerConnectionOptions pcOptions;
  pcOptions.loopbackOnly = options_.loopbackOnly;
  pcOptions.latencyMs = options_.latencyMs;
  pcOptions.audioCodecs = options_.audioCodecs;
  pcOptions.opusPayloadType = options_.opusPayloadType;
  pcOptions.sendLossPercent = options_.sendLossPercent;
  pcOptions.sendDelayMs = options_.sendDelayMs;
  pcOptions.sendJitterMs = options_.sendJitterMs;
  {
    // These settings can change from other threads, unlike the const options_ above. The session
    // works with the copies taken here, so a later setter call affects later sessions.
    std::lock_guard lock(Mu);
    pcOptions.echoCancellation = echoCancellation_;
    pcOptions.noiseSuppression = noiseSuppression_;
    pcOptions.iceServers = SessionIceServers(config.iceServers, ICEServers_);
  }

  // The handlers know their connection, so a replaced one cannot touch its successor's tables.
  auto holder = std::make_shared<PeerConnection*>(nullptr);
  PeerConnectionHandlers handlers;
  handlers.onCandidate = [onCandidate](const IceCandidate& candidate) {
    if (onCandidate) onCandidate(CandidateToJson(candidate));
  };
  handlers.onState = [this, peer, holder](ConnectionState state, const std::string& reason) {
    onStateChange(peer, *holder, state, reason);
  };
  handlers.onDataChannel = [this, peer, holder](std::shared_ptr<GstDataChannel> channel) {
    if (!isCurrent(peer, *holder)) return;
    Logf("[WebRTC] DataChannel '%s' opened with %s", channel->Label().c_str(), peer.c_str());
    setupDataChannel(peer, channel);
  };
  handlers.onRemoteTrack = [this, peer, holder](std::shared_ptr<RemoteTrack> track) {
    Logf("[WebRTC] remote track from %s codec=%s type=%s", peer.c_str(), track->codec().c_str(),
         track->kindName());
    if (track->kind() == RemoteTrack::Kind::Video)
      onRemoteVideo(peer, *holder, track);
    else
      onRemoteAudio(peer, *holder, track);
  };
  // The handlers need the address of the connection that is built from them, so holder is filled
  // in right after construction. It keeps a raw pointer: a shared_ptr there would let the
  // connection's own handlers keep it alive.
  auto pc = std::make_shared<PeerConnection>(peer, std::move(handlers));
  *holder = pc.get();

  // Enough for cleaning up because nothing is in the tables yet: closing the new connection undoes
  // the attempt. Result is reset so that it carries the error alone.
  auto fail = [&](std::string error) {
    pc->Close();
    result = {};
    result.error = std::move(error);
    return result;
  };
  if (std::string e = pc->Start(pcOptions); !e.empty()) return fail(e);

  std::shared_ptr<GstDataChannel> channel;
  // Only the offering side creates the channel. The answering side gets it through onDataChannel,
  // and setupDataChannel registers it.
  if (offerJson == nullptr) {
    if (std::string e = pc->CreateDataChannel("velto-data", channel); !e.empty()) return fail(e);
  }
  std::shared_ptr<LocalAudioTrack> track;
  if (media == SessionMedia::AudioAndData) {
    // Without audio the call still runs: files, video frames, and the peer sees silence.
    if (std::string e = pc->AddAudioTrack(track); !e.empty()) {
      Logf("[WebRTC] add audio track: %s", e.c_str());
      track.reset();
    }
    if (offerJson == nullptr)
      if (std::string e = pc->AddVideoReceiver(); !e.empty())
        Logf("Failed to register VP8: %s", e.c_str());
  }

  std::string sdp;
  if (offerJson == nullptr) {
    if (std::string e = pc->CreateOffer(sdp); !e.empty()) return fail(e);
  } else {
    // The remote offer has to be set first, since an answer is made in reply to it.
    if (std::string e = pc->SetRemoteDescription(offer); !e.empty()) return fail(e);
    if (std::string e = pc->CreateAnswer(sdp); !e.empty()) return fail(e);
  }

  // Filled under Mu and used after its release: closing the old connection, calling the channel
  // callback and adding candidates must not happen with the lock held.
  std::shared_ptr<PeerConnection> previous;
  std::vector<PendingCandidate> early;
  ChannelCallback onChannel;
  {
    std::lock_guard lock(Mu);
    // The old connection is fetched before its entry is overwritten. Replacing all the peer's
    // entries in one locked step means other threads see either the old session or the new one,
    // not a mixture. The muted flag is left alone, so it carries over to the new session.
    if (auto it = Connections.find(peer); it != Connections.end()) previous = it->second;
    Connections[peer] = pc;
    states[peer] = ConnectionState::New;
    if (track)
      LocalTracks[peer] = track;
    else
      LocalTracks.erase(peer);
    RemoteTracks.erase(peer);
    RemoteVideoTracks.erase(peer);
    DataChannels.erase(peer);
    if (channel) {
      DataChannels[peer] = channel;
      onChannel = onDataChannel_;
    }
    // Taken in the same locked step that lists the connection, so a candidate arriving at this
    // moment is either in this batch or already finds the new connection in AddICECandidate.
    if (auto it = pendingCandidates.find(peer); it != pendingCandidates.end()) {
      early.swap(it->second);
      pendingCandidates.erase(it);
    }
  }
  if (channel) Logf("[WebRTC] DataChannel '%s' opened with %s", "velto-data", peer.c_str());
  // A new session with the peer ends the old one: its pump and pipeline would run on otherwise.
  if (previous) {
    // The old pump has to leave the table as well as stop, because startAudioPump does nothing
    // while the peer still has an entry in pumps.
    stopAudioPump(peer);
    previous->Close();
  }
  if (onChannel) onChannel(peer, channel);
  const auto now = std::chrono::steady_clock::now();
  std::vector<PendingCandidate> later;
  for (const auto& candidate : early) {
    // Age is checked again here because AddICECandidate removes old entries only when another
    // candidate arrives.
    if (now - candidate.received > kPendingCandidateLife) continue;
    IceCandidate parsed;
    if (!ParseCandidate(candidate.json, parsed).empty()) continue;
    // One for the connection after this one (renewed again meanwhile) waits on.
    if (pc->ForOtherSession(parsed)) {
      later.push_back(candidate);
      continue;
    }
    if (std::string e = pc->AddIceCandidate(parsed); !e.empty())
      Logf("[WebRTC] early candidate from %s: %s", peer.c_str(), e.c_str());
  }
  if (!later.empty()) {
    std::lock_guard lock(Mu);
    auto& pending = pendingCandidates[peer];
    // Candidates may have been queued since the swap above. Those put back are older, so they go
    // in front to keep the order of arrival.
    pending.insert(pending.begin(), later.begin(), later.end());
    // With 40 put back and 30 newly queued there are 70, so the first 6 go and the newest 64 stay.
    if (pending.size() > kMaxPendingCandidates)
      pending.erase(pending.begin(), pending.end() - kMaxPendingCandidates);
  }

  result.connection = pc;
  result.description = DescriptionToJson({offerJson == nullptr ? "offer" : "answer", sdp});
  return result;
}

std::string CallManager::HandleAnswer(const std::string& peer, const std::string& answerJson) {
  std::shared_ptr<PeerConnection> pc;
  {
    // The copied shared_ptr keeps the connection alive after Mu is released, even if EndCall
    // removes it before the answer is applied.
    std::lock_guard lock(Mu);
    if (auto it = Connections.find(peer); it != Connections.end()) pc = it->second;
  }
  if (!pc) return "no call session with " + peer;
  SessionDescription answer;
  if (std::string e = ParseDescription(answerJson, "answer", answer); !e.empty()) return e;
  return pc->SetRemoteDescription(answer);
}

// A candidate takes one of two ways: straight to the listed connection if it belongs to that
// session, otherwise into the peer's waiting list, which startSession empties. The text is parsed
// first in both cases, so malformed candidates are reported at once and not stored.
std::string CallManager::AddICECandidate(const std::string& peer,
                                         const std::string& candidateJson) {
  IceCandidate candidate;
  if (std::string e = ParseCandidate(candidateJson, candidate); !e.empty()) return e;
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(Mu);
    auto it = Connections.find(peer);
    // A candidate of the peer's next connection (a renewed call) waits for that connection.
    if (it != Connections.end() && !it->second->ForOtherSession(candidate)) {
      pc = it->second;
    } else {
      // The caller's first candidates arrive while the callee is still being rung.
      auto& pending = pendingCandidates[peer];
      const auto now = std::chrono::steady_clock::now();
      // Expired entries are removed before the count is checked, so they cannot use up the limit
      // for fresh ones.
      std::erase_if(pending, [&](const PendingCandidate& c) {
        return now - c.received > kPendingCandidateLife;
      });
      if (pending.size() >= kMaxPendingCandidates) return "too many candidates from " + peer;
      pending.push_back({candidateJson, now});
      return {};
    }
  }
  return pc->AddIceCandidate(candidate);
}

// Everything is unlisted under Mu first and shut down afterwards. State changes that Close may
// still cause then fail the pointer check in onStateChange and reach no callback. Calling it for a
// peer without a session is harmless.
void CallManager::EndCall(const std::string& peer) {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<LocalAudioTrack> track;
  {
    std::lock_guard lock(Mu);
    // Comes before the session check, so candidates of a call that was never taken up are dropped
    // too.
    pendingCandidates.erase(peer);
    auto it = Connections.find(peer);
    if (it == Connections.end()) return;
    pc = it->second;
    Connections.erase(it);
    DataChannels.erase(peer);
    if (auto t = LocalTracks.find(peer); t != LocalTracks.end()) {
      // Holding the track here puts off its possible destruction until after Mu is released.
      track = t->second;
      LocalTracks.erase(t);
    }
    RemoteTracks.erase(peer);
    RemoteVideoTracks.erase(peer);
    muted.erase(peer);
    videoEnabled.erase(peer);
    states.erase(peer);
  }
  stopAudioPump(peer);
  pc->Close();
}

void CallManager::SetMuted(const std::string& peer, bool flag) {
  std::lock_guard lock(Mu);
  // No session is needed for this. The pump asks through isMuted, so a change takes effect without
  // restarting it.
  muted[peer] = flag;
}

bool CallManager::isMuted(const std::string& peer) {
  std::lock_guard lock(Mu);
  // Uses find instead of operator[], so asking about an unknown peer adds no entry and gives
  // false.
  auto it = muted.find(peer);
  return it != muted.end() && it->second;
}

bool CallManager::HasSession(const std::string& peer) {
  std::lock_guard lock(Mu);
  return Connections.count(peer) != 0;
}

void CallManager::SetTurnConfig(const std::optional<protocol::TurnConfig>& turn) {
  std::lock_guard lock(Mu);
  turn_ = turn;
  // Both setters rebuild the list from the stored turn_ and relays_, so they may be called in
  // either order and neither loses the other's value. Running sessions keep the list they were
  // started with.
  ICEServers_ = iceServers(turn_, relays_);
}

void CallManager::SetDefaultRelays(const BuiltInRelays& relays) {
  std::lock_guard lock(Mu);
  relays_ = relays;
  ICEServers_ = iceServers(turn_, relays_);
}

std::vector<IceServer> CallManager::ICEServers() {
  std::lock_guard lock(Mu);
  return ICEServers_;
}

void CallManager::SetEchoCancellation(bool on) {
  std::lock_guard lock(Mu);
  // One switch sets both, although the constructor's options can set them apart.
  echoCancellation_ = noiseSuppression_ = on;
}

void CallManager::SetCaptureSource(const std::string& source) {
  std::lock_guard lock(Mu);
  captureSource_ = source;
}

// Called by the pump's write hook for each frame. Once EndCall has removed the track, a late frame
// gets the error text instead of reaching a closed session.
std::string CallManager::WriteAudio(const std::string& peer, std::span<const std::uint8_t> frame,
                                    int durationMs) {
  std::shared_ptr<LocalAudioTrack> track;
  {
    std::lock_guard lock(Mu);
    if (auto it = LocalTracks.find(peer); it != LocalTracks.end()) track = it->second;
  }
  if (!track) return "no local track for " + peer;
  return track->Write(frame, durationMs);
}

std::shared_ptr<DataChannel> CallManager::DataChannelFor(const std::string& peer) {
  std::lock_guard lock(Mu);
  auto it = DataChannels.find(peer);
  return it == DataChannels.end() ? nullptr : it->second;
}

void CallManager::SetOnDataChannel(ChannelCallback callback) {
  std::lock_guard lock(Mu);
  onDataChannel_ = std::move(callback);
}

void CallManager::SetOnConnectionState(StateCallback callback) {
  std::lock_guard lock(Mu);
  onState_ = std::move(callback);
}

void CallManager::SetOnRemoteAudio(RemoteAudioCallback callback) {
  std::lock_guard lock(Mu);
  onRemoteAudio_ = std::move(callback);
}

void CallManager::SetOnRemoteVideo(RemoteVideoCallback callback) {
  std::lock_guard lock(Mu);
  onRemoteVideo_ = std::move(callback);
}

ConnectionState CallManager::StateOf(const std::string& peer) {
  std::lock_guard lock(Mu);
  auto it = states.find(peer);
  // An unknown peer counts as Closed, while a session that has reported nothing yet is New, as set
  // by startSession.
  return it == states.end() ? ConnectionState::Closed : it->second;
}

// Compares addresses only and does not dereference pc, so a pointer to a connection that is
// already gone does no harm.
bool CallManager::isCurrent(const std::string& peer, const PeerConnection* pc) {
  std::lock_guard lock(Mu);
  auto it = Connections.find(peer);
  return it != Connections.end() && it->second.get() == pc;
}

void CallManager::setupDataChannel(const std::string& peer, std::shared_ptr<DataChannel> channel) {
  ChannelCallback callback;
  {
    std::lock_guard lock(Mu);
    DataChannels[peer] = channel;
    callback = onDataChannel_;
  }
  if (callback) callback(peer, channel);
}

// Reached from two sides: the stack's state handler and the pump's onTick when remote audio stops
// or returns. Reports from a connection that is no longer the listed one are logged and then
// dropped.
void CallManager::onStateChange(const std::string& peer, const PeerConnection* pc,
                                ConnectionState state, const std::string& reason) {
  Logf("[WebRTC] Peer Connection State with %s has changed: %s", peer.c_str(),
       ConnectionStateName(state));
  StateCallback callback;
  {
    std::lock_guard lock(Mu);
    auto it = Connections.find(peer);
    if (it == Connections.end() || it->second.get() != pc) return;
    states[peer] = state;
    callback = onState_;
  }
  // Called after Mu is released, because startAudioPump locks it again and std::mutex is not
  // recursive. A repeated Connected, such as the one the pump itself reports when audio returns,
  // finds the pump listed and starts no second one.
  if (state == ConnectionState::Connected) startAudioPump(peer);
  if (callback) callback(peer, state, reason);
}

void CallManager::onRemoteAudio(const std::string& peer, const PeerConnection* pc,
                                std::shared_ptr<RemoteTrack> track) {
  RemoteAudioCallback callback;
  {
    std::lock_guard lock(Mu);
    auto it = Connections.find(peer);
    // A track from a replaced connection stops here, so it neither overwrites the new session's
    // entry nor opens a playback stream.
    if (it == Connections.end() || it->second.get() != pc) return;
    RemoteTracks[peer] = track;
    callback = onRemoteAudio_;
  }
  if (callback) callback(peer, track);
  drainRemote(peer, track);
}

void CallManager::onRemoteVideo(const std::string& peer, const PeerConnection* pc,
                                std::shared_ptr<RemoteTrack> track) {
  RemoteVideoCallback callback;
  {
    std::lock_guard lock(Mu);
    auto it = Connections.find(peer);
    if (it == Connections.end() || it->second.get() != pc) return;
    RemoteVideoTracks[peer] = track;
    callback = onRemoteVideo_;
  }
  // The size passed on is a fixed 640 by 480; it is not read from the track.
  if (callback) callback(peer, track, 640, 480);
}

// Connects a remote audio track to a playback stream of its own. If PulseAudio or the speaker is
// unavailable, the track gets a handler that discards its samples, and the call goes on without
// sound.
void CallManager::drainRemote(const std::string& peer, std::shared_ptr<RemoteTrack> track) {
  const audio::PulseResult& pulse = audio::getPulse();
  if (pulse.client == nullptr) {
    Logf("[audio] pulse unavailable for playback: %s", pulse.error.c_str());
    track->SetHandlers([](std::span<const std::uint8_t>) {}, nullptr);
    return;
  }
  std::string sink;
  {
    std::lock_guard lock(Mu);
    sink = options_.playbackSink;
  }
  // Both handlers below share this object, so it lives as long as the track keeps them.
  auto playback = std::make_shared<audio::Playback>(*pulse.client);
  if (std::string e = playback->Open(sink, "Call with " + peer); !e.empty()) {
    Logf("[audio] speaker open failed: %s", e.c_str());
    track->SetHandlers([](std::span<const std::uint8_t>) {}, nullptr);
    return;
  }
  // The stack hands over decoded 8 kHz samples, whichever codec carried them.
  track->SetHandlers(
      [playback](std::span<const std::uint8_t> payload) {
        // 320 bytes give 160 samples, which is 20 ms at 8 kHz. An odd last byte is left out by the
        // division. memcpy is used because the byte buffer need not be aligned for int16_t.
        std::vector<std::int16_t> samples(payload.size() / sizeof(std::int16_t));
        std::memcpy(samples.data(), payload.data(), samples.size() * sizeof(std::int16_t));
        playback->Push(std::move(samples));
      },
      [peer, playback](const std::string& reason) {
        Logf("[audio] %s track closed: %s", peer.c_str(), reason.c_str());
        playback->Close();
      });
}

// Gives the peer one pump that sends microphone audio and also watches for silence from the other
// side. The hooks run on the pump's thread and look up tables by peer name, taking Mu each time.
void CallManager::startAudioPump(const std::string& peer) {
  audio::AudioPump* pump = nullptr;
  std::weak_ptr<PeerConnection> weakPc;
  {
    std::lock_guard lock(Mu);
    // Data-only sessions have no local track and need no pump. A peer with a track also has an
    // entry in Connections, since both are added and removed in the same locked steps, so the
    // lookup below finds it.
    if (LocalTracks.count(peer) == 0 || pumps.count(peer) != 0) return;
    weakPc = Connections[peer];
    const auto timeout = options_.mediaTimeout;
    const auto gap = options_.mediaGap;
    // What this pump has reported of the current silence: nothing, the gap, the failure.
    auto reported = std::make_shared<int>(0);
    audio::AudioPump::Hooks hooks;
    hooks.isMuted = [this, peer] { return isMuted(peer); };
    hooks.write = [this, peer](std::span<const std::uint8_t> frame, int ms) {
      return WriteAudio(peer, frame, ms);
    };
    // The stack notices a peer that vanished only after a long time; silence from a peer that
    // always sends (muted too) is the sign.
    hooks.onTick = [this, peer, weakPc, timeout, gap, reported] {
      // The pump holds only a weak pointer, so it does not keep an ended connection alive; a tick
      // after its end does nothing.
      auto pc = weakPc.lock();
      if (!pc) return;
      const auto silent = std::chrono::steady_clock::now() - pc->LastRemoteMedia();
      auto text = [&](std::chrono::milliseconds d) {
        // The cast cuts off fractions, so a limit of 2500 ms reads as "2 s". The text names the
        // limit that was passed, not the silence measured.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return "no audio from " + peer + " for " + std::to_string(seconds) + " s";
      };
      // With a gap of 5 s and a timeout of 15 s, a tick at 6 s reports Disconnected once and one
      // at 15 s reports Failed once. Audio returning after 8 s gives Connected; after Failed it
      // only resets the counter. If the timeout is not longer than the gap, Failed comes without a
      // Disconnected before it.
      if (silent < gap && silent < timeout) {
        // Audio is back on the same path: the stack says nothing of it, so say it here.
        if (*reported == 1) onStateChange(peer, pc.get(), ConnectionState::Connected, {});
        *reported = 0;
      } else if (silent >= timeout && *reported < 2) {
        *reported = 2;
        onStateChange(peer, pc.get(), ConnectionState::Failed, text(timeout));
      } else if (silent >= gap && *reported == 0) {
        *reported = 1;
        onStateChange(peer, pc.get(), ConnectionState::Disconnected, text(gap));
      }
    };
    auto owned = std::make_unique<audio::AudioPump>(peer, captureSource_, std::move(hooks));
    pump = owned.get();
    pumps[peer] = std::move(owned);
    // Started under Mu so a concurrent stop cannot free it first; the task takes Mu only later.
    pump->Start();
  }
}

void CallManager::stopAudioPump(const std::string& peer) {
  std::unique_ptr<audio::AudioPump> pump;
  {
    std::lock_guard lock(Mu);
    auto it = pumps.find(peer);
    if (it == pumps.end()) return;
    // Taking ownership under Mu means that of two concurrent stops only one gets the pump, and the
    // other finds no entry.
    pump = std::move(it->second);
    pumps.erase(it);
  }
  // Runs with Mu released because the pump's hooks take Mu: waiting under the lock for one of them
  // to finish would never end.
  pump->Stop();
}

}  // namespace velto::webrtc
