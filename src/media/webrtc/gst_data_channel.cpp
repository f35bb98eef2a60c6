#include "media/webrtc/gst_data_channel.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace velto::webrtc {

namespace {
constexpr std::size_t kMaxEarlyMessages = 1024;
}

GstDataChannel::GstDataChannel(std::string peer, GstWebRTCDataChannel* channel)
    : peer_(std::move(peer)), channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label != nullptr ? label : "";
  g_free(label);
}

GstDataChannel::~GstDataChannel() {
  Detach();
  gst_object_unref(channel_);
}

void GstDataChannel::Attach() {
  if (attached_.exchange(true)) return;
  // The signal handlers hold no reference: Detach disconnects them before the object goes.
  g_signal_connect(channel_, "on-open", G_CALLBACK(onOpen), this);
  g_signal_connect(channel_, "on-close", G_CALLBACK(onClose), this);
  g_signal_connect(channel_, "on-message-data", G_CALLBACK(onMessageData), this);
  g_signal_connect(channel_, "on-buffered-amount-low", G_CALLBACK(onBufferedLow), this);
}

void GstDataChannel::Detach() {
  if (detached_.exchange(true)) return;
  if (attached_) g_signal_handlers_disconnect_by_data(channel_, this);
  // Wait for a delivery in progress, so no handler runs after this returns.
  std::lock_guard deliver(deliverMu_);
  std::lock_guard lock(mu_);
  onMessage_ = nullptr;
  onOpen_ = onClose_ = onBufferedLow_ = nullptr;
  early_.clear();
}

bool GstDataChannel::IsOpen() const {
  if (detached_) return false;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool GstDataChannel::IsClosing() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN ||
         state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
}

std::string GstDataChannel::Send(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageBytes)
    return "message of " + std::to_string(message.size()) + " bytes is larger than " +
           std::to_string(kMaxMessageBytes);
  if (!IsOpen()) return "data channel to " + peer_ + " is not open";
  GBytes* bytes = g_bytes_new(message.data(), message.size());
  GError* error = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
  g_bytes_unref(bytes);
  if (ok) return {};
  std::string text = error != nullptr ? error->message : "data channel send failed";
  g_clear_error(&error);
  return text;
}

std::size_t GstDataChannel::BufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return static_cast<std::size_t>(amount);
}

void GstDataChannel::SetBufferedAmountLowThreshold(std::size_t bytes) {
  g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void GstDataChannel::SetOnMessage(MessageHandler handler) {
  std::lock_guard deliver(deliverMu_);
  std::vector<std::vector<std::uint8_t>> early;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    onMessage_ = handler;
    if (handler) early.swap(early_);
  }
  for (auto& message : early) handler(std::move(message));
}

void GstDataChannel::SetOnOpen(EventHandler handler) {
  std::lock_guard lock(mu_);
  if (!detached_) onOpen_ = std::move(handler);
}

void GstDataChannel::SetOnClose(EventHandler handler) {
  std::lock_guard lock(mu_);
  if (!detached_) onClose_ = std::move(handler);
}

void GstDataChannel::SetOnBufferedAmountLow(EventHandler handler) {
  std::lock_guard lock(mu_);
  if (!detached_) onBufferedLow_ = std::move(handler);
}

void GstDataChannel::Close() {
  if (detached_) return;
  gst_webrtc_data_channel_close(channel_);
}

void GstDataChannel::fireEvent(EventHandler GstDataChannel::*which) {
  EventHandler handler;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    handler = this->*which;
  }
  if (handler) handler();
}

void GstDataChannel::onOpen(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->fireEvent(&GstDataChannel::onOpen_);
}

void GstDataChannel::onClose(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->fireEvent(&GstDataChannel::onClose_);
}

void GstDataChannel::onBufferedLow(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->fireEvent(&GstDataChannel::onBufferedLow_);
}

void GstDataChannel::onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  auto* dc = static_cast<GstDataChannel*>(self);
  gsize size = 0;
  const auto* bytes =
      static_cast<const std::uint8_t*>(data ? g_bytes_get_data(data, &size) : nullptr);
  std::vector<std::uint8_t> message(bytes, bytes + size);
  std::lock_guard deliver(dc->deliverMu_);
  MessageHandler handler;
  {
    std::lock_guard lock(dc->mu_);
    if (dc->detached_) return;
    if (!dc->onMessage_) {
      if (dc->early_.size() < kMaxEarlyMessages) dc->early_.push_back(std::move(message));
      return;
    }
    handler = dc->onMessage_;
  }
  handler(std::move(message));
}

}  // namespace velto::webrtc
