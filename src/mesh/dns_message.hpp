#pragma once
// The DNS message format as mDNS uses it: questions and PTR, TXT, SRV, A and AAAA records.
// Encoding writes names uncompressed; decoding follows compression pointers, bounded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/bytes.hpp"

namespace velto::p2p {

namespace dns_type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
}  // namespace dns_type

inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsResponseFlags = 0x8400;  // response, authoritative

struct DnsQuestion {
  std::string name;
  std::uint16_t type = dns_type::kPtr;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 120;
  std::string target;            // PTR, SRV
  std::vector<std::string> txt;  // TXT strings
  Bytes address;                 // A (4 bytes), AAAA (16 bytes)
  std::uint16_t port = 0;        // SRV
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> additionals;

  bool IsResponse() const { return flags & 0x8000; }
  // Throws P2PError for a name or TXT string that DNS cannot carry.
  Bytes Encode() const;
  static std::optional<DnsMessage> Decode(ByteView packet);
};

}  // namespace velto::p2p
