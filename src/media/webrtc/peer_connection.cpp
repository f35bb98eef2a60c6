/*
 * Runs one peer connection as a GStreamer pipeline around webrtcbin. Start builds and plays it and
 * has to come first; tracks and channels are then added, and descriptions and candidates
 * exchanged. Outgoing voice is built in two halves, which selectSendCodec joins with an encoder
 * once an answer names the codec; a playable incoming pad gets an appsink that feeds a
 * RemoteTrack. Signals arrive on the stack's threads, so mu_ guards the shared lists and is
 * released before signals are emitted or handlers called. Close ends the connection for good, and
 * closed_ then turns away descriptions, candidates and signals.
 */
#include "media/webrtc/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <thread>

#include "common/log.hpp"
#include "media/webrtc/gst_data_channel.hpp"
#include "media/webrtc/remote_track.hpp"
#include "media/webrtc/selected_pair.hpp"

namespace velto::webrtc {

namespace {

// The SCTP encoder deactivates its pads before it stops waiting for room in the association,
// so a data channel send blocked on a full association keeps its pad's stream lock and stopping
// the pipeline waits for ever. A flush-start wakes such a send first; nothing is sent after it.
void unblockSctpSends(GstElement* webrtcbin) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  gst_iterator_foreach(
      elements,
      [](const GValue* item, gpointer) {
        auto* element = GST_ELEMENT(g_value_get_object(item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // Matches the factory, not the element's own name, which differs from instance to
        // instance.
        if (factory == nullptr || !g_str_equal(GST_OBJECT_NAME(factory), "sctpenc")) return;
        GstIterator* pads = gst_element_iterate_sink_pads(element);
        gst_iterator_foreach(
            pads,
            [](const GValue* pad, gpointer) {
              gst_pad_send_event(GST_PAD(g_value_get_object(pad)), gst_event_new_flush_start());
            },
            nullptr);
        gst_iterator_free(pads);
      },
      nullptr);
  gst_iterator_free(elements);
}

// The time-out message in PromiseWait::wait spells out 5 s; change both together.
constexpr auto kPromiseTimeout = std::chrono::seconds(5);

// The device side of a call is 8 kHz mono; the codecs run at their own rates behind it.
const char* const kCallPcm = "audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved";

// Payload 0 for PCMU gives
// "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000". Opus is described
// with a 48 kHz clock and 2 channels whatever is encoded, as its RTP format requires.
std::string rtpCapsFor(AudioCodec codec, int payloadType) {
  if (codec == AudioCodec::Opus)
    return "application/x-rtp,media=audio,encoding-name=OPUS,payload=" +
           std::to_string(payloadType) +
           ",clock-rate=48000,encoding-params=(string)2,useinbandfec=(string)1,"
           "minptime=(string)10";
  return "application/x-rtp,media=audio,encoding-name=PCMU,payload=" + std::to_string(payloadType) +
         ",clock-rate=8000";
}

// Our codecs in our order, each under the payload type given, or the one we offer it with.
GstCaps* voiceCapsFor(const PeerConnectionOptions& options,
                      const std::vector<NegotiatedAudio>& numbered = {}) {
  // Builds one structure per codec, joined by semicolons. With the codecs Opus and PCMU and
  // numbered holding Opus as 111, Opus gets 111 and PCMU keeps kPcmuPayloadType. The caller owns
  // the returned caps.
  std::string text;
  for (AudioCodec codec : options.audioCodecs) {
    int pt = codec == AudioCodec::Opus ? options.opusPayloadType : kPcmuPayloadType;
    for (const NegotiatedAudio& n : numbered)
      if (n.codec == codec) pt = n.payloadType;
    text += (text.empty() ? "" : ";") + rtpCapsFor(codec, pt);
  }
  return gst_caps_from_string(text.c_str());
}

}  // namespace

// The caps the send branch answers the stack's queries with: our codecs as offered, then as the
// peer's offer numbers them. The stack queries from its own threads.
struct VoiceCapsAnswer {
  // Takes over the caller's reference, as set() does; the destructor or the next set() drops it.
  explicit VoiceCapsAnswer(GstCaps* initial) : caps(initial) {}
  ~VoiceCapsAnswer() { gst_caps_unref(caps); }
  // Hands out a reference of its own, so that a set() on another thread cannot free caps a query
  // is still reading.
  GstCaps* get() {
    std::lock_guard lock(mu);
    return gst_caps_ref(caps);
  }
  void set(GstCaps* replacement) {
    std::lock_guard lock(mu);
    gst_caps_unref(caps);
    caps = replacement;
  }
  std::mutex mu;
  GstCaps* caps;
};

namespace {

// The stack asks the send branch which codecs it can produce, for the offer or to choose from
// the peer's offer; the encoder is linked only once the answer is known, so the branch answers
// with every codec it may use.
GstPadProbeReturn answerVoiceCapsQuery(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  // Other queries, latency for one, go on to the pad as usual.
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS && GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
    return GST_PAD_PROBE_OK;
  // The probe's data is a shared_ptr on the heap, so the answer stays alive for as long as the
  // probe is installed, whatever becomes of the connection's own pointer.
  GstCaps* offered = (*static_cast<std::shared_ptr<VoiceCapsAnswer>*>(data))->get();
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    // With a filter, only what both sides allow is returned, in the filter's order.
    GstCaps* result = filter != nullptr
                          ? gst_caps_intersect_full(filter, offered, GST_CAPS_INTERSECT_FIRST)
                          : gst_caps_ref(offered);
    gst_query_set_caps_result(query, result);
    gst_caps_unref(result);
  } else {
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    gst_query_set_accept_caps_result(query,
                                     caps != nullptr && gst_caps_can_intersect(caps, offered));
  }
  gst_caps_unref(offered);
  // HANDLED ends the query here with the result set above; OK would pass it on to the pad.
  return GST_PAD_PROBE_HANDLED;
}

void freeVoiceCapsAnswer(gpointer data) {
  delete static_cast<std::shared_ptr<VoiceCapsAnswer>*>(data);
}

// Makes every element or none: on a missing one the others are released and false returned.
bool makeAll(std::initializer_list<std::pair<GstElement**, const char*>> wanted) {
  bool ok = true;
  // Does not stop at the first failure, so the log names each missing element.
  for (const auto& [slot, factory] : wanted) {
    *slot = gst_element_factory_make(factory, nullptr);
    if (*slot == nullptr) {
      Logf("[WebRTC] no %s element", factory);
      ok = false;
    }
  }
  if (!ok)
    for (const auto& [slot, factory] : wanted)
      if (*slot != nullptr) {
        // A new element carries a floating reference: ref_sink makes it ours and the unref then
        // frees it.
        gst_object_unref(gst_object_ref_sink(*slot));
        *slot = nullptr;
      }
  return ok;
}

void setCaps(GstElement* capsfilter, const char* text) {
  GstCaps* caps = gst_caps_from_string(text);
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// The stack's jitter buffers report a packet they gave up waiting for, so the decoder conceals it.
void reportLostPackets(GstElement* webrtcbin) {
  // Start calls this before the pipeline plays, so the setting is in force before the first
  // packet.
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  gst_iterator_foreach(
      elements,
      [](const GValue* item, gpointer) {
        auto* element = GST_ELEMENT(g_value_get_object(item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_str_equal(GST_OBJECT_NAME(factory), "rtpbin"))
          g_object_set(element, "do-lost", TRUE, nullptr);
      },
      nullptr);
  gst_iterator_free(elements);
}

// webrtcdsp looks its probe up by name across the process, so each connection needs a name of its
// own: velto-echo-0, then velto-echo-1.
std::atomic<unsigned> echoProbeSerial{0};

// Moves a packet's due time by up to the jitter either way (test links only).
GstPadProbeReturn jitterBuffer(GstPad*, GstPadProbeInfo* info, gpointer jitterMs) {
  // make_writable may return a copy and drop the original, so the result has to go back into info
  // below.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  const auto jitter = static_cast<gint64>(GPOINTER_TO_UINT(jitterMs)) * GST_MSECOND;
  // A jitter of 30 ms picks from -30000 to 30000 µs; the upper bound of g_random_int_range is
  // exclusive, hence the +1. Times at or below the jitter are left alone, since subtracting could
  // take them below zero.
  if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) > static_cast<guint64>(jitter))
    GST_BUFFER_PTS(buffer) += g_random_int_range(-static_cast<gint32>(jitter / GST_USECOND),
                                                 static_cast<gint32>(jitter / GST_USECOND) + 1) *
                              GST_USECOND;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

const char* const kVideoCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000;"
    "application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000;"
    "application/x-rtp,media=video,encoding-name=H264,payload=100,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42001f,"
    "level-asymmetry-allowed=(string)1";

// A promise whose reply is waited for with a deadline: a stack that never answers must not hang
// the caller.
class PromiseWait {
 public:
  // The promise keeps a bare pointer to this object for onChange, so the object must not go away
  // while the promise is pending.
  PromiseWait() : promise_(gst_promise_new_with_change_func(onChange, this, nullptr)) {}
  ~PromiseWait() {
    // Settles a promise that got no answer, so that a late reply no longer calls onChange on a
    // destroyed object.
    if (!done()) gst_promise_interrupt(promise_);
    gst_promise_unref(promise_);
  }
  GstPromise* get() const { return promise_; }
  // The reply, or null with error set.
  const GstStructure* wait(std::string& error) {
    std::unique_lock lock(mu_);
    // The predicate covers a reply that came before the wait began, and wake-ups without a cause.
    if (!cv_.wait_for(lock, kPromiseTimeout, [this] { return done_; })) {
      // gst_promise_interrupt calls onChange on this thread, which locks mu_; keeping the lock
      // here would deadlock.
      lock.unlock();
      gst_promise_interrupt(promise_);
      error = "the WebRTC stack did not answer within 5 s";
      return nullptr;
    }
    lock.unlock();
    // done_ is already set, so this does not block; it tells a real reply from an interrupted or
    // expired promise.
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      error = "the WebRTC stack gave up";
      return nullptr;
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    GError* gerror = nullptr;
    // A refusal also arrives as a reply, with the reason in its error field.
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      gst_structure_get(reply, "error", G_TYPE_ERROR, &gerror, nullptr);
      error = gerror != nullptr ? gerror->message : "the WebRTC stack refused";
      g_clear_error(&gerror);
      return nullptr;
    }
    // May be null without an error: setting a description can succeed with an empty reply, so
    // those callers check error and not the pointer. The structure belongs to the promise and
    // lasts only as long as this object.
    return reply;
  }

 private:
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  static void onChange(GstPromise*, gpointer self) {
    auto* wait = static_cast<PromiseWait*>(self);
    {
      std::lock_guard lock(wait->mu_);
      wait->done_ = true;
    }
    wait->cv_.notify_all();
  }
  GstPromise* promise_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// There is no default case, so the compiler can warn about a state left out; a value outside the
// enum reads as New.
ConnectionState fromGst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::Closed;
  }
  return ConnectionState::New;
}

// Counts on the steady clock, so a change of the wall clock does not look like silence.
// LastRemoteMedia turns the number back into a time point of the same clock.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

// C entry points of the signals; each forwards to the connection.
struct PeerConnectionSignals {
  // self is the bare connection, valid until Close disconnects the handlers. Each parameter list
  // here has to match its signal's, because G_CALLBACK casts the type away and the compiler cannot
  // check it.
  static void iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    static_cast<PeerConnection*>(self)->onIceCandidate(mline, candidate);
  }
  static void stateNotify(GObject*, GParamSpec*, gpointer self) {
    static_cast<PeerConnection*>(self)->onStateNotify();
  }
  static void iceStateNotify(GObject*, GParamSpec*, gpointer self) {
    static_cast<PeerConnection*>(self)->onIceStateNotify();
  }
  static void padAdded(GstElement*, GstPad* pad, gpointer self) {
    static_cast<PeerConnection*>(self)->onPadAdded(pad);
  }
  static void dataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
    static_cast<PeerConnection*>(self)->onRemoteChannel(channel);
  }
};

// ---- LocalAudioTrack ----

LocalAudioTrack::LocalAudioTrack(GstElement* appsrc)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}

LocalAudioTrack::~LocalAudioTrack() {
  Close();
}

// Waits for a Write in progress, then drops the reference. Later writes report the track as
// closed, and a second Close does nothing.
void LocalAudioTrack::Close() {
  std::lock_guard lock(mu_);
  if (appsrc_ == nullptr) return;
  gst_object_unref(appsrc_);
  appsrc_ = nullptr;
}

std::string LocalAudioTrack::Write(std::span<const std::uint8_t> frame, int durationMs) {
  std::lock_guard lock(mu_);
  if (appsrc_ == nullptr) return "audio track closed";
  // Until selectSendCodec joins the branch, frames are dropped as if sent: pushed into an unlinked
  // chain they would stop appsrc with a not-linked error.
  if (!encoderReady_) return {};
  // Copies the frame, so the caller may reuse its memory at once; the push below takes over the
  // buffer even when it fails.
  GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
  // For 160 bytes of µ-law durationMs is 20, stored as 20,000,000 ns.
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(durationMs) * GST_MSECOND;
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (flow != GST_FLOW_OK) return std::string("audio track: ") + gst_flow_get_name(flow);
  return {};
}

// ---- PeerConnection ----

PeerConnection::PeerConnection(std::string peer, PeerConnectionHandlers handlers)
    : peer_(std::move(peer)), handlers_(std::move(handlers)) {
  // Starts the media watch now, as a zero would read as silence since the clock's epoch.
  lastRemoteMediaNs_ = nowNs();
}

PeerConnection::~PeerConnection() {
  Close();
}

std::string PeerConnection::Start(const PeerConnectionOptions& options) {
  options_ = options;
  if (options_.audioCodecs.empty()) options_.audioCodecs = DefaultAudioCodecs();
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pipeline_ == nullptr || webrtc_ == nullptr)
    return "webrtcbin is not available (gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
  // The pipeline now owns webrtc_; the member is a borrowed pointer that Close clears together
  // with pipeline_.
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  g_object_set(webrtc_, "latency", options.latencyMs, nullptr);
  reportLostPackets(webrtc_);

  // A URL that StunUrlForStack gives nothing for is tried as TURN, and one that neither function
  // converts is skipped. TURN servers are all offered to the stack, unlike STUN servers.
  bool stunSet = false;
  for (const IceServer& server : options.iceServers) {
    for (const std::string& url : server.urls) {
      if (const std::string stun = StunUrlForStack(url); !stun.empty()) {
        // The stack takes one STUN server; the first wins.
        if (!stunSet) g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
        stunSet = true;
      } else if (const std::string turn = TurnUrlForStack(url, server.username, server.credential);
                 !turn.empty()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
        // Logs the configured URL, since the converted one is built with the credentials.
        if (!added) Logf("[WebRTC] TURN server %s refused", url.c_str());
      }
    }
  }
  // Limits the local ICE addresses to loopback, for peers on one machine. g_object_get hands over
  // a reference to the agent, which is why it is released here.
  if (options.loopbackOnly) {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_object_unref(ice);
    }
  }

  // The handlers are connected before the pipeline plays, so no early signal is missed.
  // Negotiation is driven by calls to CreateOffer and CreateAnswer, so on-negotiation-needed is
  // not listened to.
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(PeerConnectionSignals::iceCandidate),
                   this);
  g_signal_connect(webrtc_, "notify::connection-state",
                   G_CALLBACK(PeerConnectionSignals::stateNotify), this);
  g_signal_connect(webrtc_, "notify::ice-connection-state",
                   G_CALLBACK(PeerConnectionSignals::iceStateNotify), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(PeerConnectionSignals::padAdded), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(PeerConnectionSignals::dataChannel),
                   this);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return "the WebRTC pipeline did not start";
  return {};
}

std::string PeerConnection::CreateDataChannel(const std::string& label,
                                              std::shared_ptr<GstDataChannel>& out) {
  // The signal only reads init, so it stays ours to free.
  GstStructure* init = gst_structure_new("init", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &channel);
  gst_structure_free(init);
  if (channel == nullptr) return "cannot create the data channel " + label;
  out = std::make_shared<GstDataChannel>(peer_, channel);
  // Drops the reference the signal returned; the wrapper has to hold one of its own.
  gst_object_unref(channel);
  out->Attach();
  std::lock_guard lock(mu_);
  localChannel_ = out;
  return {};
}

std::string PeerConnection::AddAudioTrack(std::shared_ptr<LocalAudioTrack>& out) {
  // µ-law from the microphone pump → 8 kHz samples → [echo canceller] → (the encoder the answer
  // chooses, linked later) → the stack.
  GstElement *src, *decode, *convert, *resample, *pcm, *head;
  if (!makeAll({{&src, "appsrc"},
                {&decode, "mulawdec"},
                {&convert, "audioconvert"},
                {&resample, "audioresample"},
                {&pcm, "capsfilter"},
                {&head, "identity"}}))
    return "voice elements are missing (gstreamer1.0-plugins-base and -good)";
  GstCaps* mulaw = gst_caps_from_string("audio/x-mulaw,rate=8000,channels=1");
  // do-timestamp stamps each frame with the pipeline's time on arrival, as Write sets only the
  // duration. The queue limit is 160 * 50 = 8000 bytes, one second of µ-law; with block off, a
  // writer is not held up when it is reached.
  g_object_set(src, "caps", mulaw, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-bytes", static_cast<guint64>(160 * 50), "block", FALSE, nullptr);
  gst_caps_unref(mulaw);
  setCaps(pcm, kCallPcm);
  gst_bin_add_many(GST_BIN(pipeline_), src, decode, convert, resample, pcm, head, nullptr);
  // The end of the fixed half of the branch: pcm, or the canceller when there is one.
  GstElement* tail = pcm;
  if (options_.echoCancellation || options_.noiseSuppression) {
    GstElement *probe, *dsp;
    // Without these elements the track is still built, with plain microphone sound.
    if (makeAll({{&probe, "webrtcechoprobe"}, {&dsp, "webrtcdsp"}})) {
      echoProbeName_ = "velto-echo-" + std::to_string(echoProbeSerial++);
      g_object_set(probe, "name", echoProbeName_.c_str(), nullptr);
      g_object_set(dsp, "probe", echoProbeName_.c_str(), "echo-cancel",
                   options_.echoCancellation ? TRUE : FALSE, "noise-suppression",
                   options_.noiseSuppression ? TRUE : FALSE, "gain-control", FALSE,
                   "delay-agnostic", TRUE, "extended-filter", TRUE, nullptr);
      gst_bin_add_many(GST_BIN(pipeline_), probe, dsp, nullptr);
      // The canceller finds its probe by name when it starts: the probe starts first.
      gst_element_sync_state_with_parent(probe);
      // makeAudioReceiver later routes the first remote voice through this probe, which is how the
      // canceller learns what is being played.
      echoProbe_ = probe;
      if (!gst_element_link(pcm, dsp)) return "cannot link the echo canceller";
      tail = dsp;
    } else {
      Logf("[WebRTC] echo cancellation unavailable (gstreamer1.0-plugins-bad)");
    }
  }
  // head is linked to webrtcbin right away, which requests a pad and gives the session its audio
  // section; tail and head stay apart until selectSendCodec.
  if (!gst_element_link_many(src, decode, convert, resample, pcm, nullptr) ||
      !gst_element_link(head, webrtc_))
    return "cannot link the audio track to the connection";
  voiceCaps_ = std::make_shared<VoiceCapsAnswer>(voiceCapsFor(options_));
  // The stack's queries travel upstream from its own sink pad to this one, so the probe sits here.
  GstPad* headSrc = gst_element_get_static_pad(head, "src");
  gst_pad_add_probe(headSrc, GST_PAD_PROBE_TYPE_QUERY_BOTH, answerVoiceCapsQuery,
                    new std::shared_ptr<VoiceCapsAnswer>(voiceCaps_), freeVoiceCapsAnswer);
  gst_object_unref(headSrc);
  // The pipeline is already playing, and elements added to it stay stopped until they are synced.
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(pipeline_));
  gst_iterator_foreach(
      children,
      [](const GValue* item, gpointer) {
        gst_element_sync_state_with_parent(GST_ELEMENT(g_value_get_object(item)));
      },
      nullptr);
  gst_iterator_free(children);
  out = std::make_shared<LocalAudioTrack>(src);
  // Published together under mu_: selectSendCodec takes a non-null audio_ as the sign that tail
  // and head are set.
  std::lock_guard lock(mu_);
  audio_ = out;
  sendTail_ = tail;
  sendHead_ = head;
  return {};
}

void PeerConnection::adoptOfferedPayloadTypes(const std::string& offerSdp) {
  if (voiceCaps_ == nullptr) return;  // no voice of ours
  // Has to run before the stack sees the offer, so that the answer uses the peer's numbers. If the
  // offer has Opus as 111 and options_ has another number for it, queries now get Opus with 111.
  voiceCaps_->set(voiceCapsFor(options_, AudioFormatsOfOurs(offerSdp, options_.audioCodecs)));
}

void PeerConnection::selectSendCodec(const std::string& answerSdp) {
  std::shared_ptr<LocalAudioTrack> track;
  GstElement *tail, *head;
  {
    std::lock_guard lock(mu_);
    if (sendCodec_ || audio_ == nullptr) return;  // chosen once; a later offer keeps it
    track = audio_;
    tail = sendTail_;
    head = sendHead_;
  }
  const auto chosen = NegotiatedAudioCodec(answerSdp, options_.audioCodecs);
  // sendCodec_ stays empty, so Write keeps dropping frames and a later answer gets another try.
  if (!chosen) {
    Logf("[WebRTC] %s shares no voice codec with us; sending none", peer_.c_str());
    return;
  }
  std::vector<GstElement*> branch;
  if (chosen->codec == AudioCodec::Opus) {
    GstElement *encode, *pay;
    if (!makeAll({{&encode, "opusenc"}, {&pay, "rtpopuspay"}})) return;
    // The encoder takes the device's 8 kHz as it is (the stream's clock is 48 kHz all the same):
    // a resampler in front hands it frames a few samples short, and each would wait for the
    // next 20 ms to complete. 20 ms frames carry redundancy for the previous one; the decoder
    // rebuilds a lost frame from it or conceals it.
    gst_util_set_object_arg(G_OBJECT(encode), "audio-type", "voice");
    gst_util_set_object_arg(G_OBJECT(encode), "frame-size", "20");
    // 32000 bit/s over 20 ms is 640 bits, about 80 bytes a frame. Opus writes the redundancy only
    // when told to expect loss, hence the 10 percent.
    g_object_set(encode, "bitrate", 32000, "inband-fec", TRUE, "packet-loss-percentage", 10, "dtx",
                 FALSE, nullptr);
    g_object_set(pay, "pt", chosen->payloadType, nullptr);
    branch = {encode, pay};
  } else {
    GstElement *encode, *pay;
    if (!makeAll({{&encode, "mulawenc"}, {&pay, "rtppcmupay"}})) return;
    // One 20 ms frame per packet: left alone the payloader fills the MTU (about 175 ms).
    g_object_set(pay, "pt", chosen->payloadType, "max-ptime", static_cast<gint64>(20 * GST_MSECOND),
                 "min-ptime", static_cast<gint64>(20 * GST_MSECOND), nullptr);
    branch = {encode, pay};
  }
  // Drops finished packets at random: 5 percent becomes a probability of 0.05.
  if (options_.sendLossPercent > 0) {
    GstElement* loss = gst_element_factory_make("identity", nullptr);
    g_object_set(loss, "drop-probability", static_cast<float>(options_.sendLossPercent / 100.0),
                 nullptr);
    branch.push_back(loss);
  }
  // clocksync holds each packet until its timestamp plus the delay, and the queue gives it a
  // thread of its own so the encoder is not held up. Zero switches off the queue's limits on
  // buffers and bytes, which leaves 2 s of time; the delay has to stay below that. Jitter takes
  // effect only together with a delay.
  if (options_.sendDelayMs > 0) {
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* late = gst_element_factory_make("clocksync", nullptr);
    if (queue != nullptr && late != nullptr) {
      g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                   static_cast<guint64>(2 * GST_SECOND), nullptr);
      g_object_set(late, "ts-offset", static_cast<gint64>(options_.sendDelayMs) * GST_MSECOND,
                   nullptr);
      if (options_.sendJitterMs > 0) {
        GstPad* in = gst_element_get_static_pad(late, "sink");
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, jitterBuffer,
                          GUINT_TO_POINTER(options_.sendJitterMs), nullptr);
        gst_object_unref(in);
      }
      branch.push_back(queue);
      branch.push_back(late);
    }
  }
  GstElement* previous = tail;
  for (GstElement* e : branch) {
    // Both ends of a link need the same parent, so each element joins the pipeline, which takes it
    // over, before it is linked.
    gst_bin_add(GST_BIN(pipeline_), e);
    if (!gst_element_link(previous, e)) {
      Logf("[WebRTC] cannot link the %s encoder", AudioCodecName(chosen->codec));
      return;
    }
    previous = e;
  }
  if (!gst_element_link(previous, head)) {
    Logf("[WebRTC] cannot link the %s encoder", AudioCodecName(chosen->codec));
    return;
  }
  // Started only when the chain is linked all the way to head, so no element pushes into an open
  // end.
  for (GstElement* e : branch) gst_element_sync_state_with_parent(e);
  {
    std::lock_guard lock(mu_);
    sendCodec_ = chosen->codec;
  }
  Logf("[WebRTC] voice to %s as %s (payload %d)", peer_.c_str(), AudioCodecName(chosen->codec),
       chosen->payloadType);
  // The last step, because Write lets frames through from here on and the encoder has to be linked
  // and running by then.
  track->SetEncoderReady();
}

std::optional<AudioCodec> PeerConnection::SendCodec() {
  std::lock_guard lock(mu_);
  return sendCodec_;
}

std::string PeerConnection::AddVideoReceiver() {
  GstCaps* caps = gst_caps_from_string(kVideoCaps);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // Receive only: the offer gains a video section although no video is sent from here.
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver == nullptr) return "cannot add the video receiver";
  // The signal returned a reference that is not needed; webrtcbin keeps the transceiver itself.
  gst_object_unref(transceiver);
  return {};
}

// signal and field go together: create-offer replies with a field named offer, create-answer with
// answer. The new description is made, its sections are stored, and it is applied as the local
// one; sdp is filled even if that last step fails.
std::string PeerConnection::createDescription(const char* signal, const char* field,
                                              std::string& sdp) {
  if (closed_) return "connection closed";
  std::string error;
  GstWebRTCSessionDescription* description = nullptr;
  {
    PromiseWait wait;
    g_signal_emit_by_name(webrtc_, signal, nullptr, wait.get());
    const GstStructure* reply = wait.wait(error);
    if (reply == nullptr) return error;
    // Read inside this block because the reply goes away with the promise. The description taken
    // out is a copy, freed below.
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  }
  if (description == nullptr) return std::string("the WebRTC stack made no ") + field;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  sdp = text;
  g_free(text);
  // Known before gathering starts: the candidate handler runs on the stack's thread with the
  // stack's lock held, so it must never ask the stack for the description itself.
  {
    std::lock_guard lock(mu_);
    localSections_ = MediaSections(sdp);
  }
  {
    // Gathering starts once this is applied, so candidates may come before the wait ends. The
    // returned pointer is ignored here and only error counts.
    PromiseWait wait;
    g_signal_emit_by_name(webrtc_, "set-local-description", description, wait.get());
    wait.wait(error);
  }
  gst_webrtc_session_description_free(description);
  return error;
}

std::string PeerConnection::CreateOffer(std::string& sdp) {
  return createDescription("create-offer", "offer", sdp);
}

std::string PeerConnection::CreateAnswer(std::string& sdp) {
  std::string error = createDescription("create-answer", "answer", sdp);
  // The side that answers learns the codec from its own answer; the side that offered learns it in
  // SetRemoteDescription.
  if (error.empty()) selectSendCodec(sdp);
  return error;
}

std::string PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  if (closed_) return "connection closed";
  GstSDPMessage* message = nullptr;
  // Text that parses but has no media section is refused as well.
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK ||
      message == nullptr || gst_sdp_message_medias_len(message) == 0) {
    if (message != nullptr) gst_sdp_message_free(message);
    return "session description does not parse";
  }
  // Any type other than "offer" is taken as an answer.
  const GstWebRTCSDPType type =
      description.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == GST_WEBRTC_SDP_TYPE_OFFER) adoptOfferedPayloadTypes(description.sdp);
  // Takes over message, so freeing remote frees both.
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(type, message);
  std::string error;
  {
    PromiseWait wait;
    g_signal_emit_by_name(webrtc_, "set-remote-description", remote, wait.get());
    wait.wait(error);
  }
  gst_webrtc_session_description_free(remote);
  if (!error.empty()) return error;
  std::vector<IceCandidate> pending;
  {
    // remoteSet_ and the queue change under one lock: a candidate arriving now is either in
    // pending or sees remoteSet_ and goes to the stack by itself, so none is left behind in the
    // queue.
    std::lock_guard lock(mu_);
    remoteSections_ = MediaSections(description.sdp);
    remoteSet_ = true;
    pending.swap(pendingRemote_);
  }
  if (type == GST_WEBRTC_SDP_TYPE_ANSWER) selectSendCodec(description.sdp);
  // A bad early candidate is only logged, because the description itself has been accepted.
  for (const IceCandidate& candidate : pending)
    if (const std::string e = applyCandidate(candidate); !e.empty())
      Logf("[WebRTC] early candidate from %s: %s", peer_.c_str(), e.c_str());
  return {};
}

std::string PeerConnection::AddIceCandidate(const IceCandidate& candidate) {
  if (closed_) return "connection closed";
  {
    std::lock_guard lock(mu_);
    // Candidates may overtake the description they belong to. An empty result here means queued,
    // not yet checked.
    if (!remoteSet_) {
      pendingRemote_.push_back(candidate);
      return {};
    }
  }
  return applyCandidate(candidate);
}

namespace {

// True only when both sides name a ufrag and the two differ, such as "abcd" in the section and
// "wxyz" in the candidate. With either one missing, or no matching section, the candidate is not
// held to be foreign.
bool otherCredentials(const IceCandidate& candidate, const std::vector<MediaSection>& sections) {
  if (!candidate.usernameFragment || candidate.usernameFragment->empty()) return false;
  const int mline = MLineIndexFor(candidate, sections);
  if (mline < 0) return false;
  const std::string& ufrag = sections[static_cast<std::size_t>(mline)].ufrag;
  return !ufrag.empty() && ufrag != *candidate.usernameFragment;
}

}  // namespace

bool PeerConnection::ForOtherSession(const IceCandidate& candidate) {
  std::lock_guard lock(mu_);
  // Before a remote description is set there is nothing to compare with, so the answer is false.
  return remoteSet_ && otherCredentials(candidate, remoteSections_);
}

std::string PeerConnection::applyCandidate(const IceCandidate& candidate) {
  // The index is found under mu_ and the signal emitted after its release. The signal returns
  // nothing, so an empty result means the candidate was handed over, not that the stack could use
  // it.
  int mline;
  {
    std::lock_guard lock(mu_);
    if (otherCredentials(candidate, remoteSections_))
      return "ICE candidate of an earlier connection";
    mline = MLineIndexFor(candidate, remoteSections_);
  }
  if (mline < 0) return "ICE candidate names no media section of the session";
  // The stack takes the attribute form without "candidate:"? It takes both; keep the standard.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline),
                        candidate.candidate.c_str());
  return {};
}

void PeerConnection::onIceCandidate(unsigned mline, const char* text) {
  if (closed_ || text == nullptr || text[0] == '\0') return;  // end of gathering
  IceCandidate candidate;
  candidate.candidate = text;
  // Adds the prefix where the stack left it out: "1 1 UDP ..." becomes "candidate:1 1 UDP ...".
  if (candidate.candidate.rfind("candidate:", 0) != 0)
    candidate.candidate = "candidate:" + candidate.candidate;
  candidate.sdpMLineIndex = static_cast<int>(mline);
  {
    std::lock_guard lock(mu_);
    // A candidate beyond the stored sections goes out with its index alone.
    if (mline < localSections_.size()) {
      candidate.sdpMid = localSections_[mline].mid;
      if (!localSections_[mline].ufrag.empty())
        candidate.usernameFragment = localSections_[mline].ufrag;
    }
  }
  if (handlers_.onCandidate) handlers_.onCandidate(candidate);
}

void PeerConnection::reportState(ConnectionState state, const std::string& reason) {
  if (handlers_.onState) handlers_.onState(state, reason);
}

void PeerConnection::onStateNotify() {
  if (closed_) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &state, nullptr);
  {
    std::lock_guard lock(mu_);
    // A notify can repeat the same value; only changes are passed on.
    if (lastState_ == static_cast<int>(state)) return;
    lastState_ = static_cast<int>(state);
  }
  const ConnectionState mapped = fromGst(state);
  if (mapped == ConnectionState::Connected) {
    // Done before the handler runs, so that the time spent connecting does not count as silence
    // from the peer.
    RestartMediaWatch();
    LogSelectedPair(webrtc_, peer_);
  }
  reportState(mapped, mapped == ConnectionState::Failed ? "the connection failed" : "");
}

void PeerConnection::onIceStateNotify() {
  if (closed_) return;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "ice-connection-state", &state, nullptr);
  {
    std::lock_guard lock(mu_);
    // Compared with a last value of its own, so a loss that shows in both ICE and the overall
    // state can reach the handler twice.
    if (lastIceState_ == static_cast<int>(state)) return;
    lastIceState_ = static_cast<int>(state);
  }
  // The stack's overall state lags behind ICE; report a lost or dead path at once.
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED)
    reportState(ConnectionState::Disconnected, "the network path was lost");
  else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
    reportState(ConnectionState::Failed, "no network path to the peer (ICE failed)");
}

namespace {

// What an appsink's callbacks work with. It shares ownership of the track, while lastMedia points
// into the PeerConnection, so no sample may arrive once that is gone: Close stops the pipeline
// first.
struct TrackSink {
  std::shared_ptr<RemoteTrack> track;
  bool rtp;  // deliver whole RTP packets (video), else the payload
  PeerConnection* owner;
  std::atomic<std::int64_t>* lastMedia;
};

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* ts = static_cast<TrackSink*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // Null means the stream has ended or the sink is being stopped.
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Only voice moves the time of the last remote media; video packets leave it alone.
    if (!ts->rtp) ts->lastMedia->store(nowNs());
    // The span points into the mapped buffer and ends with the unmap below, so a receiver that
    // wants the bytes later needs a copy.
    ts->track->Deliver(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void onEos(GstAppSink*, gpointer data) {
  static_cast<TrackSink*>(data)->track->End("end of stream");
}

// appsink calls this when it lets go of the callbacks, so a TrackSink lives for as long as its
// sink may use it.
void freeTrackSink(gpointer data) {
  delete static_cast<TrackSink*>(data);
}

}  // namespace

// Builds the decoding chain and returns its first element for the pad to link to; last is set to
// the element the appsink hangs on. Null means an encoding other than Opus or PCMU, compared
// without regard to case, or a missing element.
GstElement* PeerConnection::makeAudioReceiver(const std::string& encoding, GstElement*& last) {
  const bool opus = g_ascii_strcasecmp(encoding.c_str(), "OPUS") == 0;
  if (!opus && g_ascii_strcasecmp(encoding.c_str(), "PCMU") != 0) return nullptr;
  GstElement *depay, *decode, *convert, *resample, *pcm;
  if (!makeAll({{&depay, opus ? "rtpopusdepay" : "rtppcmudepay"},
                {&decode, opus ? "opusdec" : "mulawdec"},
                {&convert, "audioconvert"},
                {&resample, "audioresample"},
                {&pcm, "capsfilter"}}))
    return nullptr;
  // The decoder's in-band FEC holds every frame back until the next one arrives (20 ms more
  // mouth-to-ear), and its own concealment fades a steady voice to silence within a few lost
  // frames: the playback queue conceals a packet the jitter buffer gave up on, as for PCMU. Our
  // encoder still sends the redundancy for a peer that uses it.
  if (opus) g_object_set(decode, "plc", FALSE, "use-inband-fec", FALSE, nullptr);
  // Both codecs leave here in the same form: 20 ms is 160 samples, or 320 bytes.
  setCaps(pcm, kCallPcm);
  gst_bin_add_many(GST_BIN(pipeline_), depay, decode, convert, resample, pcm, nullptr);
  gst_element_link_many(depay, decode, convert, resample, pcm, nullptr);
  last = pcm;
  GstElement* probe = nullptr;
  {
    std::lock_guard lock(mu_);
    // The connection has one probe, so the first voice track gets it and later ones go straight
    // from pcm to the sink.
    if (echoProbe_ != nullptr && !echoProbeUsed_) {
      echoProbeUsed_ = true;
      probe = echoProbe_;
    }
  }
  if (probe != nullptr && gst_element_link(pcm, probe)) {
    last = probe;
    // The probe gives the canceller nothing until it knows the playback latency, and nothing
    // here recalculates the pipeline's latency for a branch added while playing; the canceller
    // finds the delay itself.
    GstPad* probeSrc = gst_element_get_static_pad(probe, "src");
    gst_pad_send_event(probeSrc, gst_event_new_latency(0));
    gst_object_unref(probeSrc);
  }
  // The probe is not in this list because AddAudioTrack has already started it.
  for (GstElement* e : {depay, decode, convert, resample, pcm})
    gst_element_sync_state_with_parent(e);
  return depay;
}

void PeerConnection::onPadAdded(GstPad* pad) {
  // webrtcbin announces its sink pads too, such as the one our own voice is linked to; only src
  // pads bring remote media.
  if (closed_ || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // The pad may have no fixed caps yet; then the caps it could carry are asked for instead.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const gchar* media = gst_structure_get_string(s, "media");
  const gchar* encoding = gst_structure_get_string(s, "encoding-name");
  // Whatever is not audio is treated as video. The codec label becomes, for example, "audio/OPUS".
  const bool audio = media != nullptr && g_str_equal(media, "audio");
  std::string codec = std::string(audio ? "audio/" : "video/") + (encoding ? encoding : "unknown");
  gst_caps_unref(caps);
  auto track = std::make_shared<RemoteTrack>(
      audio ? RemoteTrack::Kind::Audio : RemoteTrack::Kind::Video, codec);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Voice is decoded here to the device's 8 kHz samples; video goes on as whole RTP packets.
  GstElement* voiceTail = nullptr;
  GstElement* first =
      audio ? makeAudioReceiver(encoding != nullptr ? encoding : "", voiceTail) : nullptr;
  if (audio && first == nullptr) {
    Logf("[WebRTC] cannot play the %s track from %s", codec.c_str(), peer_.c_str());
    // The sink belongs to no bin yet, so it has to be freed by hand.
    gst_object_unref(gst_object_ref_sink(sink));
    return;
  }
  // Samples are passed on as they come instead of by the clock, and the sink does not make the
  // pipeline wait for a first one. If reading falls behind, the oldest of 50 buffers is dropped:
  // with 20 ms packets that is one second of voice.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 50, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = onEos;
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                             new TrackSink{track, !audio, this, &lastRemoteMediaNs_},
                             freeTrackSink);
  gst_bin_add(GST_BIN(pipeline_), sink);
  if (voiceTail != nullptr) gst_element_link(voiceTail, sink);
  // The branch is started before pad is linked to it, since a stopped element refuses the packets
  // that reach it.
  gst_element_sync_state_with_parent(sink);
  // Voice enters at the depayloader, video directly at the sink.
  GstPad* target = gst_element_get_static_pad(first != nullptr ? first : sink, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, target);
  gst_object_unref(target);
  if (linked != GST_PAD_LINK_OK) {
    Logf("[WebRTC] cannot play the %s track from %s", codec.c_str(), peer_.c_str());
    return;
  }
  {
    // Kept so that Close can end the track.
    std::lock_guard lock(mu_);
    remoteTracks_.push_back(track);
  }
  if (handlers_.onRemoteTrack) handlers_.onRemoteTrack(track);
}

void PeerConnection::registerRemoteChannel(const std::shared_ptr<GstDataChannel>& channel) {
  {
    // Close sets closed_ before it takes mu_, so a channel is either stored in time for Close to
    // find it or turned away here.
    std::lock_guard lock(mu_);
    // The callee's channel may open before or while it is handed over: register it once.
    if (remoteChannel_ == channel || closed_) return;
    remoteChannel_ = channel;
  }
  if (handlers_.onDataChannel) handlers_.onDataChannel(channel);
}

void PeerConnection::onRemoteChannel(GstWebRTCDataChannel* raw) {
  if (closed_) return;
  auto channel = std::make_shared<GstDataChannel>(peer_, raw);
  {
    std::lock_guard lock(mu_);
    // Holds the channel until it opens and on until Close, which detaches what is in this list.
    unopenedRemote_.push_back(channel);
  }
  // The channel stores the callback, so a shared_ptr inside it would keep the channel alive
  // through itself.
  std::weak_ptr<GstDataChannel> weak = channel;
  channel->SetOnOpen([this, weak] {
    if (auto c = weak.lock()) registerRemoteChannel(c);
  });
  channel->Attach();
  // Covers a channel that was open before the callback could hear of it. If both paths run,
  // registerRemoteChannel ignores the second.
  if (channel->IsOpen()) registerRemoteChannel(channel);
}

// The time of the last voice sample or of the last restart, whichever came later. It is atomic, so
// it is read without mu_ while the streaming thread writes it.
std::chrono::steady_clock::time_point PeerConnection::LastRemoteMedia() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastRemoteMediaNs_.load()));
}

void PeerConnection::RestartMediaWatch() {
  lastRemoteMediaNs_ = nowNs();
}

void PeerConnection::Close() {
  // Only the first call does the work. Not to be called on a streaming thread, such as from inside
  // Deliver: the state change below waits for those threads to finish.
  if (closed_.exchange(true)) return;
  std::shared_ptr<GstDataChannel> local, remote;
  std::vector<std::shared_ptr<GstDataChannel>> unopened;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  std::shared_ptr<LocalAudioTrack> audio;
  {
    // Copied out so that the rest runs without mu_, which signals still in progress may need.
    std::lock_guard lock(mu_);
    local = localChannel_;
    remote = remoteChannel_;
    unopened.swap(unopenedRemote_);
    tracks.swap(remoteTracks_);
    audio = audio_;
  }
  // Stops the microphone side first; its next Write is refused.
  if (audio) audio->Close();
  // The peer sees the channel close at once instead of waiting for a time-out; the close has
  // to leave before the pipeline stops (a few ms on a live path, bounded when the path is gone).
  bool closing = false;
  for (const auto& c : {local, remote})
    if (c && c->IsOpen()) {
      c->Close();
      closing = true;
    }
  // At most 200 ms in steps of 2 ms, about 100 looks. With no open channel closing is false and
  // the loop is skipped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (closing && std::chrono::steady_clock::now() < deadline) {
    closing = false;
    for (const auto& c : {local, remote})
      if (c && c->IsClosing()) closing = true;
    if (closing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (pipeline_ != nullptr) {
    unblockSctpSends(webrtc_);
    // When this returns the streaming threads have ended, so onSample cannot run again. The
    // signals are disconnected next, because they hold a bare pointer to this object.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
  }
  for (const auto& c : {local, remote})
    if (c) c->Detach();
  for (const auto& c : unopened) c->Detach();
  // Comes after the pipeline has stopped, so nothing is delivered behind the end of a track.
  for (const auto& t : tracks) t->End("connection closed");
  if (pipeline_ != nullptr) {
    // webrtcbin and the other elements go with the pipeline. Members such as sendTail_ and
    // echoProbe_ only borrow their elements and must not be used from here on.
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
}

}  // namespace velto::webrtc
