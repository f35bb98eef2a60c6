#include "mesh/protobuf.hpp"

#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {
// Protobuf varints may take ten bytes (negative enums) and need not be minimal.
bool ReadProtoVarint(ByteView& in, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    value |= static_cast<std::uint64_t>(in[i] & 0x7f) << (7 * i);
    if (!(in[i] & 0x80)) {
      in = in.subspan(i + 1);
      return true;
    }
  }
  return false;
}
}  // namespace

void ProtoWriter::Varint(std::uint32_t field, std::uint64_t value) {
  AppendUvarint(out_, static_cast<std::uint64_t>(field) << 3 | 0);
  AppendUvarint(out_, value);
}

void ProtoWriter::Length(std::uint32_t field, ByteView value) {
  AppendUvarint(out_, static_cast<std::uint64_t>(field) << 3 | 2);
  AppendUvarint(out_, value.size());
  Append(out_, value);
}

bool ProtoReader::Next(ProtoField& field) {
  if (!ok_ || in_.empty()) return false;
  ok_ = false;
  std::uint64_t key;
  if (!ReadProtoVarint(in_, key)) return false;
  std::uint64_t number = key >> 3;
  if (number == 0 || number > 0x1fffffff) return false;
  field.number = static_cast<std::uint32_t>(number);
  field.bytes = {};
  field.varint = 0;
  auto fixed = [&](std::size_t n) {
    if (in_.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) field.varint |= static_cast<std::uint64_t>(in_[i]) << 8 * i;
    in_ = in_.subspan(n);
    return true;
  };
  switch (key & 7) {
    case 0:
      field.type = WireType::kVarint;
      if (!ReadProtoVarint(in_, field.varint)) return false;
      break;
    case 1:
      field.type = WireType::kFixed64;
      if (!fixed(8)) return false;
      break;
    case 2: {
      field.type = WireType::kLength;
      std::uint64_t len;
      if (!ReadProtoVarint(in_, len) || len > in_.size()) return false;
      field.bytes = in_.first(len);
      in_ = in_.subspan(len);
      break;
    }
    case 5:
      field.type = WireType::kFixed32;
      if (!fixed(4)) return false;
      break;
    default:
      return false;
  }
  ok_ = true;
  return true;
}

}  // namespace velto::p2p
