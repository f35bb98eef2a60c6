/*
 * Negotiates a protocol over a stream by exchanging multistream messages. Both sides send the
 * header without waiting for the other's, then the dialer proposes names one at a time and the
 * listener echoes the one it takes or answers "na". Both go through ReadMultistreamMessage, which
 * consumes exactly one message per call.
 */
#include "mesh/multistream_select.hpp"

#include <algorithm>

#include "mesh/multistream_message.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {
// Peers that keep proposing what we refuse are cut off.
constexpr int kMaxProposals = 32;

Task<> ExpectHeader(ByteStream& stream) {
  std::string header = co_await ReadMultistreamMessage(stream);
  if (header != kMultistreamHeader) throw P2PError("multistream: unexpected header " + header);
}
}  // namespace

Task<std::string> ReadMultistreamMessage(ByteStream& stream) {
  Bytes buf;
  while (true) {
    std::uint8_t b;
    // The length prefix is read one byte at a time because its size is unknown until it decodes; a
    // larger read could swallow data that belongs to the next protocol.
    co_await ReadExact(stream, std::span(&b, 1));
    buf.push_back(b);
    auto v = DecodeUvarint(buf);
    if (v.status == VarintStatus::kNeedMore) continue;
    if (v.status != VarintStatus::kOk || v.value == 0 || v.value > kMultistreamMaxMessage + 1)
      throw P2PError("multistream: bad message length");
    // The prefix stays in the buffer, since DecodeMultistreamMessage below parses the whole
    // message again and checks the newline.
    buf.resize(v.used + v.value);
    co_await ReadExact(stream, std::span(buf).subspan(v.used));
    break;
  }
  auto d = DecodeMultistreamMessage(buf);
  if (d.status != MultistreamStatus::kOk) throw P2PError("multistream: malformed message");
  co_return d.text;
}

Task<std::string> SelectProtocol(ByteStream& stream, const std::vector<std::string>& protocols) {
  if (protocols.empty()) throw P2PError("multistream: nothing to propose");
  Bytes out;
  AppendMultistreamMessage(out, kMultistreamHeader);
  AppendMultistreamMessage(out, protocols.front());
  co_await stream.Write(out);
  co_await ExpectHeader(stream);
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header.
    if (i > 0) {
      out.clear();
      AppendMultistreamMessage(out, protocols[i]);
      co_await stream.Write(out);
    }
    std::string answer = co_await ReadMultistreamMessage(stream);
    if (answer == protocols[i]) co_return answer;
    // Only "na" moves on to the next protocol; any other answer means the two sides are out of
    // step.
    if (answer != kMultistreamNa) throw P2PError("multistream: unexpected answer " + answer);
  }
  throw P2PError("multistream: protocol not supported by peer: " + protocols.front());
}

Task<std::string> AcceptProtocol(ByteStream& stream, const std::vector<std::string>& supported) {
  Bytes out;
  AppendMultistreamMessage(out, kMultistreamHeader);
  co_await stream.Write(out);
  co_await ExpectHeader(stream);
  // The 32nd refusal is still sent before the throw below.
  for (int i = 0; i < kMaxProposals; ++i) {
    std::string proposal = co_await ReadMultistreamMessage(stream);
    out.clear();
    if (std::find(supported.begin(), supported.end(), proposal) != supported.end()) {
      AppendMultistreamMessage(out, proposal);
      co_await stream.Write(out);
      co_return proposal;
    }
    AppendMultistreamMessage(out, kMultistreamNa);
    co_await stream.Write(out);
  }
  throw P2PError("multistream: too many refused proposals");
}

}  // namespace velto::p2p
