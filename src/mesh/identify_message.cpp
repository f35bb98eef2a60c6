/*
 * Packs the identify message into protobuf fields 1 to 6 and unpacks it again, with the key and
 * addresses carried as raw bytes, so the field numbers in Encode and Decode must stay in step.
 */
#include "mesh/identify_message.hpp"

#include "mesh/protobuf.hpp"

namespace velto::p2p {

Bytes IdentifyMessage::Encode() const {
  ProtoWriter w;
  if (!publicKey.empty()) w.Length(1, publicKey);
  for (const auto& a : listenAddrs) w.Length(2, a);
  for (const auto& p : protocols) w.String(3, p);
  if (!observedAddr.empty()) w.Length(4, observedAddr);
  if (!protocolVersion.empty()) w.String(5, protocolVersion);
  if (!agentVersion.empty()) w.String(6, agentVersion);
  return w.Take();
}

std::optional<IdentifyMessage> IdentifyMessage::Decode(ByteView encoded) {
  IdentifyMessage m;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    // Fields of another wire type are passed over, not refused, as are unknown numbers below.
    if (f.type != WireType::kLength) continue;
    Bytes value(f.bytes.begin(), f.bytes.end());
    // Fields 2 and 3 add up over repeats; for the others the last one wins.
    switch (f.number) {
      case 1:
        m.publicKey = std::move(value);
        break;
      case 2:
        m.listenAddrs.push_back(std::move(value));
        break;
      case 3:
        m.protocols.push_back(AsString(f.bytes));
        break;
      case 4:
        m.observedAddr = std::move(value);
        break;
      case 5:
        m.protocolVersion = AsString(f.bytes);
        break;
      case 6:
        m.agentVersion = AsString(f.bytes);
        break;
      default:
        break;
    }
  }
  // A broken field ends the loop just as the end of input does, so what was gathered counts only
  // if the reader is still ok.
  if (!r.ok()) return std::nullopt;
  return m;
}

std::vector<Multiaddr> IdentifyMessage::ParsedListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : listenAddrs)
    if (auto m = Multiaddr::FromBytes(a)) out.push_back(std::move(*m));
  return out;
}

}  // namespace velto::p2p
