#pragma once
// Unsigned varints: 7 bits a byte, least significant group first, minimal, at most 9 bytes.
#include <cstdint>

#include "mesh/bytes.hpp"

namespace velto::p2p {

inline constexpr std::size_t kMaxUvarintBytes = 9;

void AppendUvarint(Bytes& out, std::uint64_t value);

enum class VarintStatus { kOk, kNeedMore, kInvalid };

struct VarintDecode {
  VarintStatus status = VarintStatus::kInvalid;
  std::uint64_t value = 0;
  std::size_t used = 0;
};

// Decodes the varint at the front of `in`. kNeedMore when `in` ends inside it; kInvalid when it
// is longer than 9 bytes or not minimal.
VarintDecode DecodeUvarint(ByteView in);

// Decodes and advances `in` past the varint; false (and `in` untouched) on anything but kOk.
bool ReadUvarint(ByteView& in, std::uint64_t& value);

}  // namespace velto::p2p
