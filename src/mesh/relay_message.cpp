#include "mesh/relay_message.hpp"

#include "mesh/protobuf.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

void EncodePeer(ProtoWriter& w, std::uint32_t field, const RelayPeer& peer) {
  ProtoWriter p;
  p.Length(1, peer.id);
  for (const auto& a : peer.addrs) p.Length(2, a);
  w.Length(field, p.bytes());
}

void EncodeReservation(ProtoWriter& w, std::uint32_t field, const RelayReservation& r) {
  ProtoWriter p;
  if (r.expire) p.Varint(1, r.expire);
  for (const auto& a : r.addrs) p.Length(2, a);
  if (!r.voucher.empty()) p.Length(3, r.voucher);
  w.Length(field, p.bytes());
}

void EncodeLimit(ProtoWriter& w, std::uint32_t field, const RelayLimit& l) {
  ProtoWriter p;
  if (l.duration) p.Varint(1, *l.duration);
  if (l.data) p.Varint(2, *l.data);
  w.Length(field, p.bytes());
}

// Each Decode* checks the wire type of every field it knows; a field of the wrong type makes
// the message malformed rather than silently misread.
std::optional<RelayPeer> DecodePeer(ByteView in) {
  RelayPeer peer;
  bool hasId = false;
  ProtoReader r(in);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1) {
      if (f.type != WireType::kLength) return std::nullopt;
      peer.id.assign(f.bytes.begin(), f.bytes.end());
      hasId = true;
    } else if (f.number == 2) {
      if (f.type != WireType::kLength) return std::nullopt;
      peer.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
  }
  if (!r.ok() || !hasId) return std::nullopt;
  return peer;
}

std::optional<RelayReservation> DecodeReservation(ByteView in) {
  RelayReservation res;
  ProtoReader r(in);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1) {
      if (f.type != WireType::kVarint) return std::nullopt;
      res.expire = f.varint;
    } else if (f.number == 2) {
      if (f.type != WireType::kLength) return std::nullopt;
      res.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 3) {
      if (f.type != WireType::kLength) return std::nullopt;
      res.voucher.assign(f.bytes.begin(), f.bytes.end());
    }
  }
  if (!r.ok()) return std::nullopt;
  return res;
}

std::optional<RelayLimit> DecodeLimit(ByteView in) {
  RelayLimit limit;
  ProtoReader r(in);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1) {
      if (f.type != WireType::kVarint || f.varint > UINT32_MAX) return std::nullopt;
      limit.duration = static_cast<std::uint32_t>(f.varint);
    } else if (f.number == 2) {
      if (f.type != WireType::kVarint) return std::nullopt;
      limit.data = f.varint;
    }
  }
  if (!r.ok()) return std::nullopt;
  return limit;
}

std::optional<RelayStatus> DecodeStatus(const ProtoField& f) {
  if (f.type != WireType::kVarint || f.varint > UINT32_MAX) return std::nullopt;
  return static_cast<RelayStatus>(f.varint);
}

}  // namespace

std::string RelayStatusName(RelayStatus status) {
  switch (status) {
    case RelayStatus::kUnused:
      return "UNUSED";
    case RelayStatus::kOk:
      return "OK";
    case RelayStatus::kReservationRefused:
      return "RESERVATION_REFUSED";
    case RelayStatus::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case RelayStatus::kPermissionDenied:
      return "PERMISSION_DENIED";
    case RelayStatus::kConnectionFailed:
      return "CONNECTION_FAILED";
    case RelayStatus::kNoReservation:
      return "NO_RESERVATION";
    case RelayStatus::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case RelayStatus::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "status " + std::to_string(static_cast<std::uint32_t>(status));
}

Bytes HopMessage::Encode() const {
  ProtoWriter w;
  w.Varint(1, static_cast<std::uint32_t>(type));  // always written, even RESERVE (0)
  if (peer) EncodePeer(w, 2, *peer);
  if (reservation) EncodeReservation(w, 3, *reservation);
  if (limit) EncodeLimit(w, 4, *limit);
  if (status) w.Varint(5, static_cast<std::uint32_t>(*status));
  return w.Take();
}

std::optional<HopMessage> HopMessage::Decode(ByteView encoded) {
  if (encoded.size() > kRelayMaxMessage) return std::nullopt;
  HopMessage m;
  bool hasType = false;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    switch (f.number) {
      case 1:
        if (f.type != WireType::kVarint || f.varint > 2) return std::nullopt;
        m.type = static_cast<Type>(f.varint);
        hasType = true;
        break;
      case 2:
        if (f.type != WireType::kLength || !(m.peer = DecodePeer(f.bytes))) return std::nullopt;
        break;
      case 3:
        if (f.type != WireType::kLength || !(m.reservation = DecodeReservation(f.bytes)))
          return std::nullopt;
        break;
      case 4:
        if (f.type != WireType::kLength || !(m.limit = DecodeLimit(f.bytes))) return std::nullopt;
        break;
      case 5:
        if (!(m.status = DecodeStatus(f))) return std::nullopt;
        break;
      default:
        break;
    }
  }
  if (!r.ok() || !hasType) return std::nullopt;
  return m;
}

Bytes StopMessage::Encode() const {
  ProtoWriter w;
  w.Varint(1, static_cast<std::uint32_t>(type));
  if (peer) EncodePeer(w, 2, *peer);
  if (limit) EncodeLimit(w, 3, *limit);
  if (status) w.Varint(4, static_cast<std::uint32_t>(*status));
  return w.Take();
}

std::optional<StopMessage> StopMessage::Decode(ByteView encoded) {
  if (encoded.size() > kRelayMaxMessage) return std::nullopt;
  StopMessage m;
  bool hasType = false;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    switch (f.number) {
      case 1:
        if (f.type != WireType::kVarint || f.varint > 1) return std::nullopt;
        m.type = static_cast<Type>(f.varint);
        hasType = true;
        break;
      case 2:
        if (f.type != WireType::kLength || !(m.peer = DecodePeer(f.bytes))) return std::nullopt;
        break;
      case 3:
        if (f.type != WireType::kLength || !(m.limit = DecodeLimit(f.bytes))) return std::nullopt;
        break;
      case 4:
        if (!(m.status = DecodeStatus(f))) return std::nullopt;
        break;
      default:
        break;
    }
  }
  if (!r.ok() || !hasType) return std::nullopt;
  return m;
}

Bytes FrameRelayMessage(ByteView body) {
  Bytes out;
  AppendUvarint(out, body.size());
  Append(out, body);
  return out;
}

}  // namespace velto::p2p
