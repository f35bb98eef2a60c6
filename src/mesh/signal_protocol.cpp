/*
 * Carries short messages over the host's multiplexed streams in two protocols: a legacy one where
 * the end of the stream ends the message, and a framed one that can return a reply. The serving
 * side takes a slot, reads under time limits, hands the bytes to the receiver and closes; the
 * sending side writes, half-closes and reads until the receiver closes. Timers act by resetting
 * the stream, which makes the pending read or write fail with P2PError, and the code then asks the
 * timer whether it was the cause.
 */
#include "mesh/signal_protocol.hpp"

#include <algorithm>
#include <map>

#include "mesh/deadline.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

// Writes go out in pieces so that a peer which stops reading (its window stays shut) runs into
// the idle time-out instead of holding the stream.
constexpr std::size_t kWritePiece = 64 * 1024;

// The peer went quiet: the stream has been reset.
class SignalTimeout : public P2PError {
 public:
  SignalTimeout() : P2PError("signal: the peer went quiet") {}
};

// One read that fails (the stream is reset) when nothing arrives within `idle`.
Task<std::size_t> ReadSomeWithin(MuxedStream& stream, std::span<std::uint8_t> buffer,
                                 asio::any_io_executor ex, std::chrono::milliseconds idle) {
  MuxedStream* raw = &stream;
  // Limits this single read, so each arrival of bytes starts a fresh idle period. The reset is
  // what wakes the suspended ReadSome; the expired flag then tells a quiet peer from a stream that
  // failed by itself.
  Deadline deadline(ex, idle, [raw] { raw->Reset(); });
  std::size_t n = 0;
  try {
    n = co_await stream.ReadSome(buffer);
  } catch (const P2PError&) {
    if (deadline.expired()) throw SignalTimeout();
    throw;
  }
  co_return n;
}

Task<> WriteWithin(MuxedStream& stream, ByteView data, asio::any_io_executor ex,
                   std::chrono::milliseconds idle) {
  MuxedStream* raw = &stream;
  // Each piece gets its own idle period: 150 KiB goes out as 64, 64 and 22 KiB, so a slow but
  // moving peer is not cut off here. Empty data writes nothing.
  for (std::size_t at = 0; at < data.size(); at += kWritePiece) {
    Deadline deadline(ex, idle, [raw] { raw->Reset(); });
    try {
      co_await stream.Write(data.subspan(at, std::min(kWritePiece, data.size() - at)));
    } catch (const P2PError&) {
      if (deadline.expired()) throw SignalTimeout();
      throw;
    }
  }
}

// uvarint(len) ‖ payload with len ≤ limit. The length is checked before anything is kept, and
// the payload grows only as its bytes arrive.
Task<Bytes> ReadFrame(MuxedStream& stream, std::size_t limit, asio::any_io_executor ex,
                      std::chrono::milliseconds idle) {
  std::uint8_t prefix[kMaxUvarintBytes];
  std::size_t have = 0;
  std::uint64_t len = 0;
  while (true) {
    if (have == kMaxUvarintBytes) throw P2PError("signal: malformed frame length");
    // Reads one byte at a time, so that no payload byte is swallowed with the prefix. A length of
    // 300 arrives as 0xAC 0x02: after the first byte it is incomplete, after the second it
    // decodes.
    const std::size_t n = co_await ReadSomeWithin(stream, std::span(prefix + have, 1), ex, idle);
    if (n == 0) throw P2PError("signal: stream ended before its frame");
    ++have;
    const VarintDecode d = DecodeUvarint(ByteView(prefix, have));
    if (d.status == VarintStatus::kInvalid) throw P2PError("signal: malformed frame length");
    if (d.status == VarintStatus::kOk) {
      len = d.value;
      break;
    }
  }
  if (len > limit)
    throw P2PError("signal: frame of " + std::to_string(len) + " bytes exceeds " +
                   std::to_string(limit));
  Bytes out;
  std::uint8_t chunk[16 * 1024];
  while (out.size() < len) {
    const std::size_t want = std::min<std::size_t>(len - out.size(), sizeof chunk);
    const std::size_t n = co_await ReadSomeWithin(stream, std::span(chunk, want), ex, idle);
    if (n == 0) throw P2PError("signal: stream ended inside its frame");
    out.insert(out.end(), chunk, chunk + n);
  }
  co_return out;
}

Task<Bytes> ReadToEndWithin(MuxedStream& stream, std::size_t limit, asio::any_io_executor ex,
                            std::chrono::milliseconds idle) {
  Bytes out;
  std::uint8_t chunk[16 * 1024];
  while (true) {
    const std::size_t n = co_await ReadSomeWithin(stream, chunk, ex, idle);
    if (n == 0) co_return out;
    // Tested before the append, so `out` never grows past the limit; a stream of exactly `limit`
    // bytes passes. ExchangeFrame recognises this error by the start of its text, so the two must
    // change together.
    if (out.size() + n > limit)
      throw P2PError("signal: stream exceeds " + std::to_string(limit) + " bytes");
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Counts the incoming streams of one protocol being handled, per peer and in all. Touched only
// on the host's executor.
class InboundStreams {
 public:
  // A slot for a stream from `peer`, or nullopt when there is none free.
  class Slot {
   public:
    Slot(std::shared_ptr<InboundStreams> owner, PeerId peer)
        : owner_(std::move(owner)), peer_(std::move(peer)) {}
    // Moving empties the source's owner, so the slot is released once however often it is moved.
    Slot(Slot&& other) noexcept = default;
    ~Slot() {
      if (owner_) owner_->Release(peer_);
    }

   private:
    std::shared_ptr<InboundStreams> owner_;
    PeerId peer_;
  };

  static std::optional<Slot> Take(const std::shared_ptr<InboundStreams>& self, const PeerId& peer) {
    // The lookup inserts a zero entry for a new peer. It has to go again on refusal, or refused
    // peers would pile up in the map.
    std::size_t& mine = self->perPeer_[peer];
    if (mine >= kSignalStreamsPerPeer || self->total_ >= kSignalStreamsTotal) {
      if (mine == 0) self->perPeer_.erase(peer);
      return std::nullopt;
    }
    ++mine;
    ++self->total_;
    return Slot(self, peer);
  }

 private:
  void Release(const PeerId& peer) {
    --total_;
    auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
  }

  std::map<PeerId, std::size_t> perPeer_;
  std::size_t total_ = 0;
};

Bytes Framed(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + kMaxUvarintBytes);
  AppendUvarint(out, payload.size());
  Append(out, payload);
  return out;
}

}  // namespace

SignalTimeouts SignalTimeoutsOf(const Host& host) {
  // A negotiation time-out of 10 s gives 10 s idle and 60 s in all, the same as the struct's
  // defaults.
  const auto idle = host.options().negotiateTimeout;
  return SignalTimeouts{idle, idle * 6};
}

void ServeSignal(Host& host, SignalReceiver receiver) {
  ServeSignal(host, std::move(receiver), SignalTimeoutsOf(host));
}

void ServeSignal(Host& host, SignalReceiver receiver, SignalTimeouts timeouts) {
  const auto ex = host.executor();
  // One counter per registration, shared by the streams this handler serves; v1 and v2 streams are
  // therefore counted apart.
  auto inbound = std::make_shared<InboundStreams>();
  host.SetStreamHandler(
      kSignalProtocol,
      [receiver, timeouts, ex, inbound](std::shared_ptr<MuxedStream> stream) -> Task<> {
        // Held in the coroutine's frame until the handler ends, so the slot stays taken while the
        // receiver runs, too.
        auto slot = InboundStreams::Take(inbound, stream->remotePeer());
        if (!slot) co_return stream->Reset();
        MuxedStream* raw = stream.get();
        Bytes message;
        try {
          // Ends with the try block: the overall limit covers the reading, not the receiver's
          // work.
          Deadline whole(ex, timeouts.whole, [raw] { raw->Reset(); });
          message = co_await ReadToEndWithin(*stream, kSignalFrameLimit, ex, timeouts.idle);
        } catch (const std::exception&) {
          stream->Reset();
          co_return;
        }
        // SendSignal waits for this close as its confirmation. It goes out before the receiver
        // runs, so it says that the message was read, not that it was processed.
        stream->CloseWrite();
        if (!message.empty() && receiver) receiver(std::move(message), stream->remotePeer());
      });
}

Task<> SendSignal(Host& host, const PeerId& peer, ByteView message) {
  const std::vector<std::string> protocols(1, kSignalProtocol);
  const SignalTimeouts timeouts = SignalTimeoutsOf(host);
  auto stream = co_await host.NewStream(peer, protocols);
  MuxedStream* raw = stream.get();
  try {
    co_await WriteWithin(*stream, message, host.executor(), timeouts.idle);
  } catch (const P2PError&) {
    throw P2PError("signal: receiver refused the message");
  }
  stream->CloseWrite();
  // The receiver closes once it has the whole message; until then it has not arrived.
  Deadline deadline(host.executor(), host.options().negotiateTimeout, [raw] { raw->Reset(); });
  try {
    std::uint8_t ignored[256];
    // Bytes sent back are discarded, since only the end of the stream counts. The one deadline
    // spans the entire wait and is not renewed by such bytes.
    while (co_await stream->ReadSome(ignored) > 0) {
    }
  } catch (const P2PError&) {
    if (deadline.expired()) throw P2PError("signal: receiver did not confirm the message");
    throw P2PError("signal: receiver refused the message");
  }
}

void ServeFrames(Host& host, FrameReceiver receiver) {
  ServeFrames(host, std::move(receiver), SignalTimeoutsOf(host));
}

void ServeFrames(Host& host, FrameReceiver receiver, SignalTimeouts timeouts) {
  const auto ex = host.executor();
  auto inbound = std::make_shared<InboundStreams>();
  host.SetStreamHandler(
      kSignalProtocolV2,
      [receiver, timeouts, ex, inbound](std::shared_ptr<MuxedStream> stream) -> Task<> {
        auto slot = InboundStreams::Take(inbound, stream->remotePeer());
        if (!slot) co_return stream->Reset();
        MuxedStream* raw = stream.get();
        // Declared outside the try, so that it also covers sending the reply. As a local it is
        // destroyed before the `stream` parameter, so its raw pointer does not outlive this
        // reference to the stream.
        Deadline whole(ex, timeouts.whole, [raw] { raw->Reset(); });
        Bytes payload;
        try {
          payload = co_await ReadFrame(*stream, kSignalFrameLimit, ex, timeouts.idle);
        } catch (const std::exception&) {
          stream->Reset();
          co_return;
        }
        // Unlike in v1, an empty payload still reaches the receiver.
        Bytes reply = receiver ? receiver(std::move(payload), stream->remotePeer()) : Bytes{};
        // More than the opener would take: it gets nothing rather than a cut reply.
        if (reply.size() > kSignalReplyLimit) {
          stream->Reset();
          co_return;
        }
        if (!reply.empty()) {
          const Bytes framed = Framed(reply);
          try {
            co_await WriteWithin(*stream, framed, ex, timeouts.idle);
          } catch (const std::exception&) {
            stream->Reset();
            co_return;
          }
        }
        stream->CloseWrite();
      });
}

Task<Bytes> ExchangeFrame(Host& host, const PeerId& peer, ByteView payload) {
  return ExchangeFrame(host, peer, payload, SignalTimeoutsOf(host));
}

Task<Bytes> ExchangeFrame(Host& host, const PeerId& peer, ByteView payload,
                          SignalTimeouts timeouts) {
  if (payload.size() > kSignalFrameLimit)
    throw P2PError("signal: a frame of " + std::to_string(payload.size()) + " bytes exceeds " +
                   std::to_string(kSignalFrameLimit));
  // Copied as the task starts: the caller's bytes need last only until then.
  const Bytes framed = Framed(payload);
  // Copied as well, because `peer` is a reference and the name is needed for messages after the
  // waits.
  const PeerId remote = peer;
  const auto ex = host.executor();
  const std::vector<std::string> protocols(1, kSignalProtocolV2);
  auto stream = co_await host.NewStream(remote, protocols);
  MuxedStream* raw = stream.get();
  Deadline whole(ex, timeouts.whole, [raw] { raw->Reset(); });
  const std::string noAnswer = "no answer from " + remote.ToString();
  Bytes all;
  try {
    co_await WriteWithin(*stream, framed, ex, timeouts.idle);
    stream->CloseWrite();
    // The reply, or the receiver's close, is due within one idle time.
    all =
        co_await ReadToEndWithin(*stream, kSignalReplyLimit + kMaxUvarintBytes, ex, timeouts.idle);
  } catch (const SignalTimeout&) {
    throw P2PError(noAnswer);
  } catch (const P2PError& e) {
    // When the overall timer resets the stream, the idle timer of the pending call has not
    // expired, so the error arrives as a plain P2PError and this check sorts it out.
    if (whole.expired()) throw P2PError(noAnswer);
    if (std::string_view(e.what()).starts_with("signal: stream exceeds")) {
      stream->Reset();
      throw P2PError("signal: reply from " + remote.ToString() + " is too long");
    }
    throw P2PError("receiver refused the message");
  }
  if (all.empty()) co_return Bytes{};
  ByteView in = all;
  std::uint64_t len = 0;
  // ReadUvarint moves `in` past the prefix, so len has to match exactly what follows. The limit is
  // tested again because the read above left room for the longest prefix, and a shorter one leaves
  // some of that room to the payload.
  if (!ReadUvarint(in, len) || len != in.size() || len > kSignalReplyLimit)
    throw P2PError("signal: malformed reply from " + remote.ToString());
  co_return Bytes(in.begin(), in.end());
}

}  // namespace velto::p2p
