#pragma once
// The little of protobuf the mesh messages need: varint and length-delimited fields, written
// in field order, and a reader that skips fields it does not know.
#include <cstdint>
#include <string_view>

#include "mesh/bytes.hpp"

namespace velto::p2p {

class ProtoWriter {
 public:
  void Varint(std::uint32_t field, std::uint64_t value);
  void Length(std::uint32_t field, ByteView value);
  void String(std::uint32_t field, std::string_view value) { Length(field, AsBytes(value)); }
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;  // kVarint, kFixed64, kFixed32
  ByteView bytes;            // kLength
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView in) : in_(in) {}
  // False at the end or on malformed input; then ok() tells which.
  bool Next(ProtoField& field);
  bool ok() const { return ok_; }

 private:
  ByteView in_;
  bool ok_ = true;
};

}  // namespace velto::p2p
