#pragma once
// A track the peer sends, as the stack delivers it: for audio the decoded voice (signed 16-bit
// 8 kHz mono samples, whatever the codec), for video whole RTP packets. Payloads arrive on a
// streaming thread of the stack; the end handler runs once, when the connection closes or the
// stream ends.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace velto::webrtc {

class RemoteTrack {
 public:
  enum class Kind { Audio, Video };
  using PayloadHandler = std::function<void(std::span<const std::uint8_t> payload)>;
  using EndHandler = std::function<void(const std::string& reason)>;

  RemoteTrack(Kind kind, std::string codec) : kind_(kind), codec_(std::move(codec)) {}

  Kind kind() const { return kind_; }
  const char* kindName() const { return kind_ == Kind::Audio ? "audio" : "video"; }
  // "audio/PCMU", "video/VP8", ...
  const std::string& codec() const { return codec_; }

  // Payloads that arrive before handlers are set are dropped. A track that has already ended
  // calls the end handler at once.
  void SetHandlers(PayloadHandler onPayload, EndHandler onEnd);

  // The stack's side.
  void Deliver(std::span<const std::uint8_t> payload);
  void End(const std::string& reason);
  bool Ended();

 private:
  const Kind kind_;
  const std::string codec_;
  std::mutex mu_;
  PayloadHandler onPayload_;
  EndHandler onEnd_;
  bool ended_ = false;
  std::string endReason_;
};

}  // namespace velto::webrtc
