/*
 * Wraps a raw stream in Noise encryption. Handshake exchanges three length-prefixed frames, checks
 * the peer's signed identity and only then builds the channel with one cipher for each direction.
 * After that Write cuts data into encrypted frames, and ReadSome decrypts a frame at a time and
 * hands out its plaintext in pieces. Each cipher counts its messages, so frames must be written
 * and read in order.
 */
#include "mesh/noise_channel.hpp"

#include "mesh/noise_payload.hpp"

namespace velto::p2p {
namespace {

Task<> WriteFrame(ByteStream& raw, ByteView body) {
  if (body.size() > kNoiseMaxMessage) throw P2PError("noise: message too large");
  // The length is big-endian: a body of 300 bytes starts with 01 2C.
  Bytes out{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  Append(out, body);
  co_await raw.Write(out);
}

// nullopt when the stream ends cleanly before a new frame starts.
Task<std::optional<Bytes>> ReadFrame(ByteStream& raw) {
  std::uint8_t len[2];
  // The first length byte is read alone because an end of stream is acceptable only here, between
  // frames.
  std::size_t n = co_await raw.ReadSome(std::span(len, 1));
  if (n == 0) co_return std::nullopt;
  co_await ReadExact(raw, std::span(len + 1, 1));
  Bytes body(static_cast<std::size_t>(len[0] << 8 | len[1]));
  co_await ReadExact(raw, body);
  co_return body;
}

Task<Bytes> RequireFrame(ByteStream& raw) {
  auto frame = co_await ReadFrame(raw);
  if (!frame) throw P2PError("noise: connection closed during handshake");
  co_return std::move(*frame);
}

}  // namespace

Task<std::unique_ptr<NoiseChannel>> NoiseChannel::Handshake(std::unique_ptr<ByteStream> raw,
                                                            const Ed25519Identity& identity,
                                                            bool initiator,
                                                            std::optional<PeerId> expected) {
  auto staticKey = X25519KeyPair::Generate();
  // The identity key signs for this run's static key, which ties the two together for the peer.
  Bytes payload = MakeHandshakePayload(identity, staticKey.publicKey);
  NoiseHandshake hs(initiator ? NoiseHandshake::Role::kInitiator : NoiseHandshake::Role::kResponder,
                    staticKey);
  Bytes remotePayload;
  if (initiator) {
    // The first message has no payload because no key exists yet to encrypt it; identities travel
    // in the later two.
    co_await WriteFrame(*raw, hs.WriteMessage({}));
    remotePayload = hs.ReadMessage(co_await RequireFrame(*raw));
    co_await WriteFrame(*raw, hs.WriteMessage(payload));
  } else {
    hs.ReadMessage(co_await RequireFrame(*raw));
    co_await WriteFrame(*raw, hs.WriteMessage(payload));
    remotePayload = hs.ReadMessage(co_await RequireFrame(*raw));
  }
  auto remote = VerifyHandshakePayload(remotePayload, hs.RemoteStatic());
  if (!remote) throw P2PError("noise: peer's identity signature does not verify");
  // Holds for either role whenever expected is set.
  if (expected && *remote != *expected)
    throw P2PError("noise: peer is " + remote->ToString() + ", expected " + expected->ToString());
  auto [c1, c2] = hs.Split();
  // The first cipher carries data from initiator to responder, so the responder takes the pair the
  // other way round.
  co_return std::unique_ptr<NoiseChannel>(
      new NoiseChannel(std::move(raw), *remote, initiator ? c1 : c2, initiator ? c2 : c1));
}

Task<std::size_t> NoiseChannel::ReadSome(std::span<std::uint8_t> buffer) {
  // A loop, because a frame may hold no plaintext, and returning 0 for it would look like the end
  // of the stream.
  while (plainPos_ == plain_.size()) {
    std::uint8_t len[2];
    if (co_await raw_->ReadSome(std::span(len, 1)) == 0) co_return 0;
    co_await ReadExact(*raw_, std::span(len + 1, 1));
    frame_.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
    co_await ReadExact(*raw_, frame_);
    if (frame_.size() < kNoiseTagBytes) throw P2PError("noise: message too short");
    plain_.resize(frame_.size() - kNoiseTagBytes);
    plainPos_ = 0;
    if (!receive_.DecryptTo(frame_, plain_.data())) {
      // Emptied so that a later call cannot hand out bytes that failed authentication.
      plain_.clear();
      throw P2PError("noise: message does not decrypt");
    }
  }
  std::size_t n = std::min(buffer.size(), plain_.size() - plainPos_);
  std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainPos_), n, buffer.begin());
  plainPos_ += n;
  co_return n;
}

Task<> NoiseChannel::Write(ByteView data) {
  // Room for the data plus a length and tag per frame. The frame count is rounded up, so only the
  // first used bytes are sent.
  out_.resize(data.size() + (data.size() / kNoiseMaxPlaintext + 1) * (2 + kNoiseTagBytes));
  std::size_t used = 0;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kNoiseMaxPlaintext);
    std::size_t c = n + kNoiseTagBytes;
    out_[used] = static_cast<std::uint8_t>(c >> 8);
    out_[used + 1] = static_cast<std::uint8_t>(c);
    send_.EncryptTo(data.first(n), out_.data() + used + 2);
    used += 2 + c;
    data = data.subspan(n);
  }
  co_await raw_->Write(ByteView(out_).first(used));
}

}  // namespace velto::p2p
