#pragma once
// What makes a bus message attributable: every message a node publishes carries the node's id,
// the time and a MAC (keyed BLAKE2b-256) over them, the subject, the reply subject and the body,
// keyed with a secret only the nodes hold. A message that does not open with that key (published by
// anything else that reaches NATS, altered, moved to another subject, or older than the skew
// allowed) is refused before anything looks at it. The sequence number (counted per process) makes
// every message distinct, so a copy of one played again within the skew can be told apart from a
// second message with the same body (bus_replay_filter.hpp).
//
//   "v1 <node> <unix milliseconds> <sequence> <64 hex digits of the MAC>\n<body>"
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::server {

class BusSeal {
 public:
  static constexpr std::size_t kMinSecretBytes = 32;
  static constexpr std::chrono::seconds kMaxSkew{30};

  // The key from a secret of at least kMinSecretBytes (surrounding blanks ignored).
  static std::optional<BusSeal> FromSecret(std::string_view secret, std::string nodeId,
                                           std::string& error);
  // The secret kept in a file readable by its owner alone.
  static std::optional<BusSeal> FromFile(const std::string& path, std::string nodeId,
                                         std::string& error);

  std::string Seal(
      std::string_view subject, std::string_view reply, std::string_view body,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  struct Opened {
    std::string_view node;
    std::string_view body;  // both point into the data given to Open
    std::int64_t sentMillis = 0;
    // The first half of the MAC: no two messages a node sealed share it.
    std::array<unsigned char, 16> id{};
  };
  std::optional<Opened> Open(
      std::string_view subject, std::string_view reply, std::string_view data,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const std::string& NodeId() const { return nodeId_; }

 private:
  BusSeal() = default;
  std::array<unsigned char, 32> mac(std::string_view subject, std::string_view reply,
                                    std::string_view node, std::string_view millis,
                                    std::string_view sequence, std::string_view body) const;

  std::array<unsigned char, 32> key_{};
  std::string nodeId_;
};

}  // namespace velto::server
