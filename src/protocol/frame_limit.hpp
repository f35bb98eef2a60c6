#pragma once
// The largest WebSocket message either end reads. The client reads messages up to
// kMaxFrameBytes; the Vuruz reads client frames up to its --max-frame-bytes (256 KiB by default,
// at most kMaxFrameBytes) and never writes a frame bigger than kMaxFrameBytes. That second rule
// matters because relaying re-encodes: the escapes of '<', '>' and '&' grow a text up to six
// times, so a frame the Vuruz accepted may be too big to hand on, and is then refused to its
// sender instead of knocking the recipient offline.
#include <cstddef>

namespace velto::protocol {

inline constexpr std::size_t kMaxFrameBytes = 1 << 20;

}  // namespace velto::protocol
