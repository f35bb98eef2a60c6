#pragma once
// The client's own stream protocols.
//
// "/velto/signal/2.0.0": the opener writes uvarint(len) ‖ payload (len ≤ kSignalFrameLimit) and
// half-closes; the receiver refuses a longer len from the prefix alone, reads exactly len bytes,
// answers uvarint(len) ‖ reply when it has one, and closes. The opener reads the reply until that
// close. The payload is opaque here.
//
// "/velto/signal/1.0.0" (legacy): one envelope per stream, no framing, no reply; the sender
// closes after writing and the receiver reads until that close, up to the same limit.
#include <chrono>
#include <functional>

#include "mesh/host.hpp"
#include "protocol/frame_limit.hpp"

namespace velto::p2p {

inline constexpr char kSignalProtocol[] = "/velto/signal/1.0.0";
inline constexpr char kSignalProtocolV2[] = "/velto/signal/2.0.0";
// A v2 frame's payload may be this long: everything a Vuruz frame carries fits, with room for
// sealing. A v1 stream is held to the same size.
inline constexpr std::size_t kSignalFrameLimit = protocol::kMaxFrameBytes + 4096;
inline constexpr std::size_t kSignalReplyLimit = 4096;
// Incoming streams of each signal protocol handled at once, from one peer and from all: each may
// hold up to a frame, so together they bound what peers can make the receiver keep.
inline constexpr std::size_t kSignalStreamsPerPeer = 4;
inline constexpr std::size_t kSignalStreamsTotal = 16;

// How long either side waits for the other. A peer that goes quiet (sends nothing, or stops
// reading) loses the stream after `idle`; one that trickles loses it after `whole`.
struct SignalTimeouts {
  std::chrono::milliseconds idle{10000};
  std::chrono::milliseconds whole{60000};
};

// The time-outs that follow the host's negotiation time-out.
SignalTimeouts SignalTimeoutsOf(const Host& host);

// Receives what one v1 stream carried and who sent it, on the host's executor.
using SignalReceiver = std::function<void(Bytes message, const PeerId& from)>;
// Receives one v2 frame's payload and who sent it, on the host's executor; returns the reply
// payload (at most kSignalReplyLimit bytes; empty for none).
using FrameReceiver = std::function<Bytes(Bytes payload, const PeerId& from)>;

// Both receivers reset a stream at once when its peer, or all peers together, already have as
// many being read as the limits above allow.
//
// v1: streams that are empty, fail, or exceed kSignalFrameLimit are dropped; every stream is
// closed.
void ServeSignal(Host& host, SignalReceiver receiver);
void ServeSignal(Host& host, SignalReceiver receiver, SignalTimeouts timeouts);
// v1: returns once the receiver has read the whole message and closed its end; throws P2PError
// when the stream cannot be opened, the receiver refuses the message (resets), or does not close
// within the host's negotiation time-out.
Task<> SendSignal(Host& host, const PeerId& peer, ByteView message);

// v2: a frame over the limit, malformed, or not whole within the time-outs is refused (reset).
void ServeFrames(Host& host, FrameReceiver receiver);
void ServeFrames(Host& host, FrameReceiver receiver, SignalTimeouts timeouts);
// v2: sends one frame and returns the reply payload (empty when the receiver sent none).
// Throws P2PError when the stream cannot be opened, the receiver refuses the frame ("receiver
// refused the message"), or it does not answer in time ("no answer from <id>").
Task<Bytes> ExchangeFrame(Host& host, const PeerId& peer, ByteView payload);
Task<Bytes> ExchangeFrame(Host& host, const PeerId& peer, ByteView payload,
                          SignalTimeouts timeouts);

}  // namespace velto::p2p
