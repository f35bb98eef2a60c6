#pragma once
// Byte buffers shared by every layer of the mesh.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velto::p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(ByteView b) {
  return {b.begin(), b.end()};
}
inline void Append(Bytes& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}

std::string ToHex(ByteView b);
// Empty on odd length or a non-hex character.
Bytes FromHex(std::string_view hex);

// What every layer throws when the peer breaks its protocol or the connection fails.
class P2PError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velto::p2p
