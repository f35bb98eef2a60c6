/*
 * Asks webrtcbin for its statistics and logs the address of each end of the connection once they
 * arrive. LogSelectedPair returns at once; the promise later calls onStats, which runs collect
 * over the reply's fields. A heap-allocated Pair travels with the promise, bringing the peer's
 * name and gathering the two descriptions.
 */
#include "media/webrtc/selected_pair.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/log.hpp"

namespace velto::webrtc {

namespace {

struct Pair {
  std::string peer;
  std::string local, remote;  // "relay 10.0.0.1:5000"
};

// Missing fields show as "?" and a missing port as 0, so an empty candidate reads "? ?:0" and the
// result is never empty.
std::string describe(const GstStructure* candidate) {
  const gchar* type = gst_structure_get_string(candidate, "candidate-type");
  const gchar* address = gst_structure_get_string(candidate, "address");
  guint port = 0;
  gst_structure_get_uint(candidate, "port", &port);
  return std::string(type != nullptr ? type : "?") + " " + (address != nullptr ? address : "?") +
         ":" + std::to_string(port);
}

gboolean collect(GQuark, const GValue* value, gpointer data) {
  // Returning TRUE keeps the walk going, so entries that are not typed statistics are passed over.
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type;
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  auto* pair = static_cast<Pair*>(data);
  // 1.22 files the two candidates under each other's type.
  if (type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) pair->local = describe(s);
  if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE) pair->remote = describe(s);
  return TRUE;
}

void onStats(GstPromise* promise, gpointer data) {
  auto* pair = static_cast<Pair*>(data);
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    if (const GstStructure* stats = gst_promise_get_reply(promise))
      gst_structure_foreach(stats, collect, pair);
  if (!pair->local.empty() || !pair->remote.empty())
    Logf("[WebRTC] Candidate pair with %s: local %s, remote %s", pair->peer.c_str(),
         pair->local.c_str(), pair->remote.c_str());
  // The reply belongs to the promise and the Pair is deleted with it, so neither may be used after
  // this.
  gst_promise_unref(promise);
}

}  // namespace

void LogSelectedPair(GstElement* webrtcbin, const std::string& peer) {
  GstPromise* promise = gst_promise_new_with_change_func(
      onStats, new Pair{peer, {}, {}}, [](gpointer data) { delete static_cast<Pair*>(data); });
  // The promise is released in onStats, which runs once whatever becomes of the request.
  g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
}

}  // namespace velto::webrtc
