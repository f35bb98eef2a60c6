#pragma once
// One peer's "velto-data" channel: ordered, reliable, binary messages. Files and video frames are
// framed on top of it. The channel is handed out by CallManager (DataChannelFor, the channel-open
// callback); the object stays valid while anyone holds it, and after the session ends every send
// fails and no callback fires any more.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velto::webrtc {

class DataChannel {
 public:
  // The largest message the stack sends; larger ones are refused and the channel stays open.
  static constexpr std::size_t kMaxMessageBytes = 65536;

  using MessageHandler = std::function<void(std::vector<std::uint8_t> message)>;
  using EventHandler = std::function<void()>;

  virtual ~DataChannel() = default;

  virtual const std::string& Label() const = 0;
  // The other user's user name.
  virtual const std::string& Peer() const = 0;
  virtual bool IsOpen() const = 0;

  // Queues one binary message of at most kMaxMessageBytes. Empty on success, otherwise the error
  // text ("data channel to bob is not open", "message of 70000 bytes is larger than 65536").
  // Safe from any thread. The queue is unbounded: senders of bulk data watch BufferedAmount and
  // wait for the low-threshold callback.
  virtual std::string Send(std::span<const std::uint8_t> message) = 0;
  // Bytes queued and not yet handed to the transport.
  virtual std::size_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(std::size_t bytes) = 0;

  // Handlers run on the stack's threads, one message at a time in the order sent, never with a
  // lock of the call manager held. Setting a handler replaces the previous one; an empty one
  // removes it. A handler may call Send, but must not wait for another message.
  virtual void SetOnMessage(MessageHandler handler) = 0;
  virtual void SetOnOpen(EventHandler handler) = 0;
  virtual void SetOnClose(EventHandler handler) = 0;
  // Fires when BufferedAmount falls to the threshold or below.
  virtual void SetOnBufferedAmountLow(EventHandler handler) = 0;

  // Closes the channel; the peer sees its close handler fire. Idempotent.
  virtual void Close() = 0;
};

}  // namespace velto::webrtc
