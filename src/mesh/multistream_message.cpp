/*
 * Builds and parses single length-prefixed multistream messages in memory; the decoder leaves its
 * input alone and reports how many bytes the message took.
 */
#include "mesh/multistream_message.hpp"

#include "mesh/varint.hpp"

namespace velto::p2p {

void AppendMultistreamMessage(Bytes& out, std::string_view text) {
  // "na" becomes 03 6E 61 0A.
  AppendUvarint(out, text.size() + 1);
  Append(out, AsBytes(text));
  out.push_back('\n');
}

MultistreamDecode DecodeMultistreamMessage(ByteView in) {
  MultistreamDecode d;
  auto v = DecodeUvarint(in);
  if (v.status == VarintStatus::kNeedMore) {
    d.status = MultistreamStatus::kNeedMore;
    return d;
  }
  // The extra one is the newline; d still says kInvalid.
  if (v.status != VarintStatus::kOk || v.value == 0 || v.value > kMultistreamMaxMessage + 1)
    return d;
  if (in.size() - v.used < v.value) {
    d.status = MultistreamStatus::kNeedMore;
    return d;
  }
  ByteView body = in.subspan(v.used, v.value);
  if (body.back() != '\n') return d;
  d.text = AsString(body.first(body.size() - 1));
  d.used = v.used + v.value;
  d.status = MultistreamStatus::kOk;
  return d;
}

}  // namespace velto::p2p
