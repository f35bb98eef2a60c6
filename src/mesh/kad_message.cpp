/*
 * Turns KadMessage values into protobuf bytes and back, with a uvarint length in front of each
 * framed message. Encoding works from the inside out: peers and records become byte strings,
 * Encode embeds them as length-delimited fields, and FrameKadMessage adds the prefix.
 * DecodeKadFrame takes the same path backwards, and a nested peer or record that fails to parse
 * fails the whole message and so the frame. No state is kept between calls.
 */
#include "mesh/kad_message.hpp"

#include "mesh/protobuf.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

Bytes EncodePeer(const KadPeer& p) {
  ProtoWriter w;
  w.Length(1, p.id);
  for (const auto& a : p.addrs) w.Length(2, a);
  if (p.connection != KadConnectionType::kNotConnected)
    w.Varint(3, static_cast<std::uint64_t>(p.connection));
  return w.Take();
}

// Looser than KadMessage::Decode: a known field with the wrong wire type is skipped, not refused.
// A repeated id replaces the earlier one, addresses add up in order, and a missing id leaves it
// empty.
std::optional<KadPeer> DecodePeer(ByteView in) {
  KadPeer p;
  ProtoReader r(in);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1 && f.type == WireType::kLength) {
      p.id.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2 && f.type == WireType::kLength) {
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 3 && f.type == WireType::kVarint) {
      // Unknown connection types read as "not connected", as protobuf enums do.
      p.connection = f.varint <= 3 ? static_cast<KadConnectionType>(f.varint)
                                   : KadConnectionType::kNotConnected;
    }
  }
  if (!r.ok()) return std::nullopt;
  return p;
}

Bytes EncodeRecord(const KadRecord& rec) {
  ProtoWriter w;
  if (!rec.key.empty()) w.Length(1, rec.key);
  if (!rec.value.empty()) w.Length(2, rec.value);
  if (!rec.timeReceived.empty()) w.String(5, rec.timeReceived);
  return w.Take();
}

std::optional<KadRecord> DecodeRecord(ByteView in) {
  KadRecord rec;
  ProtoReader r(in);
  ProtoField f;
  while (r.Next(f)) {
    if (f.type != WireType::kLength) continue;
    if (f.number == 1) rec.key.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) rec.value.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 5) rec.timeReceived = AsString(f.bytes);
  }
  if (!r.ok()) return std::nullopt;
  return rec;
}

}  // namespace

Bytes KadMessage::Encode() const {
  ProtoWriter w;
  // kPutValue is 0 and is left out; Decode starts from the same default, so the type survives the
  // round trip.
  if (type != KadMessageType::kPutValue) w.Varint(1, static_cast<std::uint64_t>(type));
  if (!key.empty()) w.Length(2, key);
  if (record) w.Length(3, EncodeRecord(*record));
  for (const auto& p : closerPeers) w.Length(8, EncodePeer(p));
  for (const auto& p : providerPeers) w.Length(9, EncodePeer(p));
  // int32 on the wire: negative values take ten bytes, sign-extended.
  if (clusterLevelRaw != 0)
    w.Varint(10, static_cast<std::uint64_t>(static_cast<std::int64_t>(clusterLevelRaw)));
  return w.Take();
}

std::optional<KadMessage> KadMessage::Decode(ByteView encoded) {
  KadMessage m;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    switch (f.number) {
      case 1:
        if (f.type != WireType::kVarint) return std::nullopt;
        // Checked before the narrowing cast, since 256 would otherwise wrap to 0 and pass for
        // kPutValue.
        if (f.varint > static_cast<std::uint64_t>(KadMessageType::kPing)) return std::nullopt;
        m.type = static_cast<KadMessageType>(f.varint);
        break;
      case 2:
        if (f.type != WireType::kLength) return std::nullopt;
        m.key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 3: {
        if (f.type != WireType::kLength) return std::nullopt;
        auto rec = DecodeRecord(f.bytes);
        if (!rec) return std::nullopt;
        m.record = std::move(*rec);
        break;
      }
      case 8:
      case 9: {
        if (f.type != WireType::kLength) return std::nullopt;
        auto p = DecodePeer(f.bytes);
        if (!p) return std::nullopt;
        (f.number == 8 ? m.closerPeers : m.providerPeers).push_back(std::move(*p));
        break;
      }
      case 10:
        if (f.type != WireType::kVarint) return std::nullopt;
        // Keeping the low 32 bits undoes the sign extension: -1 arrives as 64 one bits, is cut to
        // 0xFFFFFFFF and reads as -1 again.
        m.clusterLevelRaw = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.varint));
        break;
      default:
        break;
    }
  }
  if (!r.ok()) return std::nullopt;
  return m;
}

Bytes FrameKadMessage(const KadMessage& message) {
  Bytes body = message.Encode();
  Bytes out;
  AppendUvarint(out, body.size());
  Append(out, body);
  return out;
}

KadFrame DecodeKadFrame(ByteView in, std::size_t maxMessage) {
  KadFrame frame;
  auto len = DecodeUvarint(in);
  if (len.status == VarintStatus::kNeedMore) {
    frame.status = KadFrameStatus::kNeedMore;
    return frame;
  }
  // The length is judged before the body arrives, so an oversized frame fails at once instead of
  // asking for more; status still holds its initial kInvalid.
  if (len.status != VarintStatus::kOk || len.value > maxMessage) return frame;
  // A 300-byte body has a 2-byte prefix: with 200 bytes in hand, 198 < 300 asks for more; with 302
  // the frame is complete.
  if (in.size() - len.used < len.value) {
    frame.status = KadFrameStatus::kNeedMore;
    return frame;
  }
  frame.message = KadMessage::Decode(in.subspan(len.used, len.value));
  if (!frame.message) return frame;
  frame.status = KadFrameStatus::kOk;
  frame.used = len.used + len.value;
  return frame;
}

}  // namespace velto::p2p
