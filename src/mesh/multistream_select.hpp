#pragma once
// multistream-select 1.0 negotiation on a ByteStream. Reads never go past the last message,
// so whatever the peer sends after it (go's lazy select sends data at once) stays in the stream.
#include <optional>
#include <string>
#include <vector>

#include "mesh/byte_stream.hpp"

namespace velto::p2p {

// Dialer side: sends the header with the first proposal in one write and tries each protocol
// in turn. Returns the protocol the peer accepted; throws P2PError when it takes none.
Task<std::string> SelectProtocol(ByteStream& stream, const std::vector<std::string>& protocols);

// Listener side: sends the header at once (never waiting for the peer's), then answers
// proposals until one is in `supported`, which it echoes and returns. "ls" and anything
// unknown get "na".
Task<std::string> AcceptProtocol(ByteStream& stream, const std::vector<std::string>& supported);

// One message, read byte by byte up to its newline.
Task<std::string> ReadMultistreamMessage(ByteStream& stream);

}  // namespace velto::p2p
