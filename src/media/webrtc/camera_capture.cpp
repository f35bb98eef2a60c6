/*
 * Runs a GStreamer pipeline that turns the camera source into tightly packed RGB images and hands
 * them to the frame callback. Start builds the pipeline and hooks up the frame and error handlers
 * before it asks for playing; Stop takes it down again. mu_ covers only those two, because the
 * streaming threads must get through while either holds it; they go by the atomics stopped_ and
 * failed_ instead.
 */
#include "media/webrtc/camera_capture.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include "common/log.hpp"

namespace velto::webrtc {
namespace {

// How long a source may take to reach playing before it counts as not opening.
constexpr GstClockTime kStartTimeout = 3 * GST_SECOND;

void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Skips the init when other code in the process has already done it.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  });
}

// The text of the first error on the bus, if any.
std::string busError(GstElement* pipeline) {
  std::string text;
  GstBus* bus = gst_element_get_bus(pipeline);
  // Drains the bus but keeps only the first error, since later ones are often just consequences of
  // it.
  while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    if (text.empty() && err) text = err->message;
    if (err) g_error_free(err);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return text;
}

}  // namespace

CameraCapture::CameraCapture(CameraOptions options) : options_(std::move(options)) {}

CameraCapture::~CameraCapture() {
  Stop();
}

// Stored without a lock and read on the streaming thread, so it must be in place before the
// pipeline runs.
void CameraCapture::SetOnFrame(FrameCallback callback) {
  onFrame_ = std::move(callback);
}

void CameraCapture::SetOnError(ErrorCallback callback) {
  onError_ = std::move(callback);
}

std::string CameraCapture::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {};
  started_ = true;
  ensureGstreamer();

  // The caps after videoscale force the exact size and square pixels whatever the camera delivers.
  // With drop=true a slow callback loses the oldest of the two queued frames instead of holding up
  // the camera, and sync=false passes frames on as they come.
  const std::string description =
      options_.source + " ! videoconvert ! videoscale ! video/x-raw,format=RGB,width=" +
      std::to_string(options_.width) + ",height=" + std::to_string(options_.height) +
      ",pixel-aspect-ratio=1/1 ! appsink name=sink max-buffers=2 drop=true sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
  if (err) {
    const std::string text = err->message;
    g_error_free(err);
    // The parser can report an error and still return a partly built pipeline, which has to be
    // released too.
    if (pipeline) gst_object_unref(pipeline);
    return text;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* s, gpointer self) {
    static_cast<CameraCapture*>(self)->frameArrived(GST_ELEMENT(s));
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);

  // Errors while running come from the streaming threads; a sync handler sees them there.
  GstBus* bus = gst_element_get_bus(pipeline);
  // PASS leaves the message on the bus, where busError can still find its text if the start fails.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer self) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* e = nullptr;
          gst_message_parse_error(msg, &e, nullptr);
          static_cast<CameraCapture*>(self)->reportError(e ? e->message : "camera error");
          if (e) g_error_free(e);
        }
        return GST_BUS_PASS;
      },
      this, nullptr);
  gst_object_unref(bus);

  // Set before the state change because reportError, on another thread, looks at pipeline_ while
  // this runs.
  pipeline_ = pipeline;
  GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (result == GST_STATE_CHANGE_ASYNC)
    result = gst_element_get_state(pipeline, nullptr, nullptr, kStartTimeout);
  if (result == GST_STATE_CHANGE_FAILURE || failed_) {
    std::string text = busError(pipeline);
    if (text.empty()) text = "camera source \"" + options_.source + "\" does not start";
    // Set first, so frames and errors that arrive during the teardown are ignored.
    stopped_ = true;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline_ = nullptr;
    return text;
  }
  return {};
}

void CameraCapture::reportError(const std::string& error) {
  // Errors during the start are returned by Start; only later ones are read errors.
  if (failed_.exchange(true) || stopped_) return;
  if (pipeline_ && GST_STATE(pipeline_) == GST_STATE_PLAYING) {
    Logf("[Video] Read error: %s", error.c_str());
    if (onError_) onError_(error);
  }
}

// Must not lock mu_: Stop holds it while waiting for this thread, so both would hang.
void CameraCapture::frameArrived(GstElement* sink) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!stopped_ && !failed_ && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    RgbImage frame;
    frame.width = GST_VIDEO_INFO_WIDTH(&info);
    frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
    const auto stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    // Rows may be padded: RGB 642 pixels wide has 1926 bytes of pixels in a stride of 1928. The
    // last row need not carry its padding, hence the separate row term. A buffer too small for
    // this is dropped.
    if (stride >= row && map.size >= stride * (frame.height - 1) + row) {
      frame.pixels.resize(row * frame.height);
      for (int y = 0; y < frame.height; ++y)
        std::memcpy(frame.pixels.data() + y * row, map.data + y * stride, row);
      if (onFrame_) onFrame_(frame);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
}

void CameraCapture::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (!pipeline_) return;
  // Waits for the streaming thread, so no frame callback runs after this.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline_);
  // The handler holds a bare pointer to this object, so it goes before the references do.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
}

}  // namespace velto::webrtc
