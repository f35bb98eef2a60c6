/*
 * Writes and parses unsigned varints, and moves a caller's view forward only after a complete,
 * valid decode.
 */
#include "mesh/varint.hpp"

namespace velto::p2p {

void AppendUvarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits and the OR marks that more follow: 300 goes out as 0xAC
    // 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

VarintDecode DecodeUvarint(ByteView in) {
  VarintDecode d;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxUvarintBytes) return d;
    std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A last byte of zero after the first means a padded, non-minimal encoding.
      if (i > 0 && b == 0) return d;
      d.status = VarintStatus::kOk;
      d.value = value;
      d.used = i + 1;
      return d;
    }
  }
  // Nine bytes that all have the top bit set can't become valid with more input, so only shorter
  // input asks for more.
  d.status = in.size() >= kMaxUvarintBytes ? VarintStatus::kInvalid : VarintStatus::kNeedMore;
  return d;
}

bool ReadUvarint(ByteView& in, std::uint64_t& value) {
  auto d = DecodeUvarint(in);
  if (d.status != VarintStatus::kOk) return false;
  value = d.value;
  in = in.subspan(d.used);
  return true;
}

}  // namespace velto::p2p
