/*
 * Runs a mesh host on its own event loop so that a test thread can drive it with blocking calls.
 * The constructor starts the host and registers its handlers through io_.Call; received signals
 * then pass through a mutex-guarded queue to NextSignal in order of arrival. SendToSink is the
 * client half of the sink exchange, whose reply carries a size and hash to compare with Sha256Hex.
 */
#include "test_node.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "mesh/signal_protocol.hpp"

namespace velto::p2p::testing {

Bytes Pattern(std::size_t size) {
  Bytes out(size);
  // Byte 0 is 7, byte 1 is 38 and byte 9 is 286 & 0xff = 30; the sequence repeats after 256 bytes.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
  return out;
}

std::string Sha256Hex(ByteView data) {
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, data.data(), data.size());
  return ToHex(ByteView(digest, 32));
}

HostOptions TestNode::LoopbackOptions() {
  HostOptions o;
  o.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  return o;
}

TestNode::TestNode(HostOptions options) {
  host_ = io_.Call([&] {
    auto h = Host::Create(io_.executor(), Ed25519Identity::Generate(), options);
    h->Start();
    ServeSignal(*h, [this](Bytes message, const PeerId& from) {
      std::lock_guard lock(mu_);
      signals_.push_back({std::move(message), from});
      cv_.notify_all();
    });
    h->SetStreamHandler(kSinkProtocol, [](std::shared_ptr<MuxedStream> s) -> Task<> {
      Bytes all = co_await ReadToEnd(*s, 64 * 1024 * 1024);
      std::string reply = nlohmann::json{{"size", all.size()}, {"sha256", Sha256Hex(all)}}.dump();
      co_await s->Write(AsBytes(reply));
      s->CloseWrite();
    });
    h->SetStreamHandler(kDiscardProtocol, [](std::shared_ptr<MuxedStream> s) -> Task<> {
      std::size_t total = 0;
      std::vector<std::uint8_t> buf(256 * 1024);
      while (std::size_t n = co_await s->ReadSome(buf)) total += n;
      nlohmann::json reply;
      reply["size"] = total;
      std::string text = reply.dump();
      co_await s->Write(AsBytes(text));
      s->CloseWrite();
    });
    return h;
  });
}

TestNode::~TestNode() {
  // Stopping and releasing the host both go through the loop, so they must come before io_.Stop().
  io_.Call([&] { host_->Stop(); });
  io_.Call([&] { host_.reset(); });
  io_.Stop();
}

Multiaddr TestNode::Addr() const {
  return host_->ListenAddrs().at(0).WithPeer(host_->Id());
}

std::optional<ReceivedSignal> TestNode::NextSignal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate covers signals queued before the call as well as spurious wake-ups.
  if (!cv_.wait_for(lock, timeout, [&] { return !signals_.empty(); })) return std::nullopt;
  auto s = std::move(signals_.front());
  signals_.pop_front();
  return s;
}

Task<std::string> SendToSink(Host& host, const PeerId& peer, ByteView data, const char* protocol) {
  const std::vector<std::string> protocols(1, protocol);
  auto stream = co_await host.NewStream(peer, protocols);
  co_await stream->Write(data);
  // The sink replies after reading to the end, so without this half-close both sides would wait
  // for each other.
  stream->CloseWrite();
  Bytes reply = co_await ReadToEnd(*stream, 4096);
  co_return AsString(reply);
}

}  // namespace velto::p2p::testing
