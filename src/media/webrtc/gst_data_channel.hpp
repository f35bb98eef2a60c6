#pragma once
// DataChannel on a webrtcbin channel object.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <glib.h>

#include "media/webrtc/data_channel.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace velto::webrtc {

class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of channel; Attach connects the signals.
  GstDataChannel(std::string peer, GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;
  void Attach();
  // The session is over: signals off, sends fail, no handler fires again.
  void Detach();

  const std::string& Label() const override { return label_; }
  const std::string& Peer() const override { return peer_; }
  bool IsOpen() const override;
  // Close was asked for and the channel has not finished closing.
  bool IsClosing() const;
  std::string Send(std::span<const std::uint8_t> message) override;
  std::size_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(std::size_t bytes) override;
  void SetOnMessage(MessageHandler handler) override;
  void SetOnOpen(EventHandler handler) override;
  void SetOnClose(EventHandler handler) override;
  void SetOnBufferedAmountLow(EventHandler handler) override;
  void Close() override;

 private:
  static void onOpen(GstWebRTCDataChannel*, gpointer self);
  static void onClose(GstWebRTCDataChannel*, gpointer self);
  static void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer self);
  static void onBufferedLow(GstWebRTCDataChannel*, gpointer self);
  void fireEvent(EventHandler GstDataChannel::*which);

  const std::string peer_;
  std::string label_;
  GstWebRTCDataChannel* channel_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> attached_{false};

  mutable std::mutex mu_;  // the handlers and the early messages
  MessageHandler onMessage_;
  EventHandler onOpen_, onClose_, onBufferedLow_;
  // Messages that came before anyone listened; given to the first message handler.
  std::vector<std::vector<std::uint8_t>> early_;
  std::mutex deliverMu_;  // one message at a time, in order, also across a handler change
};

}  // namespace velto::webrtc
