#pragma once
// Absolute ws/wss/http/https URLs as the transport dials them.
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::net {

struct Url {
  std::string scheme;  // lower case: "ws", "wss", "http" or "https"
  std::string host;    // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target = "/";  // path and query; the fragment is dropped
  bool secure = false;       // wss or https
  bool ipv6 = false;

  // The Host header value: brackets for IPv6, the port only when it is not the default.
  std::string HostHeader() const;
  std::string PortText() const { return std::to_string(port); }
  std::string ToString() const;
};

// Parses an absolute URL. Returns the error text (empty on success). User info, control
// characters and spaces are refused so that nothing from outside can reach a request line.
std::string ParseUrl(std::string_view text, Url& out);

// Resolves a redirect's Location against the URL that answered it.
std::string ResolveLocation(const Url& base, std::string_view location, Url& out);

}  // namespace velto::net
