#pragma once
// A ByteStream secured by the libp2p Noise handshake: u16 BE length-prefixed messages, the
// handshake proving each side's identity key, then ChaChaPoly transport messages.
#include <memory>
#include <optional>

#include "mesh/byte_stream.hpp"
#include "mesh/identity_key.hpp"
#include "mesh/noise_handshake.hpp"

namespace velto::p2p {

inline constexpr char kNoiseProtocol[] = "/noise";

class NoiseChannel : public ByteStream {
 public:
  // Runs the XX handshake over `raw`. As initiator with `expected` set, a responder with any
  // other identity is refused. Throws P2PError on any failure.
  static Task<std::unique_ptr<NoiseChannel>> Handshake(std::unique_ptr<ByteStream> raw,
                                                       const Ed25519Identity& identity,
                                                       bool initiator,
                                                       std::optional<PeerId> expected);

  Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) override;
  Task<> Write(ByteView data) override;
  void Abort() override { raw_->Abort(); }

  const PeerId& RemotePeer() const { return remote_; }
  ByteStream& raw() { return *raw_; }

 private:
  NoiseChannel(std::unique_ptr<ByteStream> raw, PeerId remote, CipherState send,
               CipherState receive)
      : raw_(std::move(raw)), remote_(std::move(remote)), send_(send), receive_(receive) {}

  std::unique_ptr<ByteStream> raw_;
  PeerId remote_;
  CipherState send_, receive_;
  // Reused across messages, so steady traffic allocates nothing.
  Bytes frame_, plain_, out_;
  std::size_t plainPos_ = 0;
};

}  // namespace velto::p2p
