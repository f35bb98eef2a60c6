#pragma once
// multistream-select 1.0 messages: uvarint(length) ‖ UTF-8 ‖ '\n', the length counting the
// newline.
#include <optional>
#include <string>
#include <string_view>

#include "mesh/bytes.hpp"

namespace velto::p2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNa = "na";
inline constexpr std::size_t kMultistreamMaxMessage = 1024;

void AppendMultistreamMessage(Bytes& out, std::string_view text);

enum class MultistreamStatus { kOk, kNeedMore, kInvalid };

struct MultistreamDecode {
  MultistreamStatus status = MultistreamStatus::kInvalid;
  std::string text;  // without the newline
  std::size_t used = 0;
};

// Decodes the message at the front of `in`: kInvalid for an empty message, one longer than
// 1024 bytes, or one that does not end in a newline.
MultistreamDecode DecodeMultistreamMessage(ByteView in);

}  // namespace velto::p2p
