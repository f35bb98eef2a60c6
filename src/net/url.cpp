/*
 * Splits absolute URLs into the parts a connection needs and turns redirect targets back into such
 * URLs. ParseUrl takes the scheme, then the authority with its optional port, then path and query,
 * and returns an error text at the first rule broken. ResolveLocation completes a relative target
 * into a full URL string and passes it through ParseUrl, so redirects meet the same checks as a
 * caller's address.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>

// GCC 12 at -O2 reports impossible memcpy sizes in std::string concatenation (a known false
// positive of its -Wstringop-overflow); nothing here writes through raw buffers.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"

namespace velto::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "wss" || scheme == "https") ? 443 : 80;
}

// Admits 0x21 to 0x7e, so bytes of non-ASCII text must arrive percent-encoded.
bool validTargetChar(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

bool validHostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

bool validIpv6Char(unsigned char c) {
  return std::isxdigit(c) || c == ':' || c == '.';
}

}  // namespace

// Host ::1 with https on port 8443 gives [::1]:8443, and on port 443 just [::1].
std::string Url::HostHeader() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::ToString() const {
  return scheme + "://" + HostHeader() + target;
}

// Resets out first and fills it step by step, so text must not view a string inside out, and after
// an error out may be partly filled.
std::string ParseUrl(std::string_view text, Url& out) {
  out = Url{};
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return "invalid URL: missing scheme";
  out.scheme = lower(text.substr(0, sep));
  if (out.scheme != "ws" && out.scheme != "wss" && out.scheme != "http" && out.scheme != "https") {
    return "unsupported URL scheme \"" + out.scheme + "\"";
  }
  out.secure = out.scheme == "wss" || out.scheme == "https";
  std::string_view rest = text.substr(sep + 3);
  auto authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);

  if (authority.find('@') != std::string_view::npos) return "invalid URL: user info not supported";
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid URL: unterminated IPv6 address";
    std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty() || !std::all_of(v6.begin(), v6.end(), validIpv6Char)) {
      return "invalid URL: bad IPv6 address";
    }
    out.host = std::string(v6);
    out.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "invalid URL: junk after IPv6 address";
      portText = after.substr(1);
      if (portText.empty()) return "invalid URL: empty port";
    }
  } else {
    // An IPv6 address without brackets fails below: the last colon is taken as the port separator,
    // and those left in the host are not valid host characters.
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return "invalid URL: empty port";
    }
    if (host.empty()) return "invalid URL: missing host";
    if (!std::all_of(host.begin(), host.end(), validHostChar)) {
      return "invalid URL: bad host name";
    }
    out.host = lower(host);
  }

  if (portText.empty()) {
    out.port = defaultPort(out.scheme);
  } else {
    // Five digits at most keep std::stoi from overflowing; 99999 passes here and is refused by the
    // range check.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](unsigned char c) { return std::isdigit(c); })) {
      return "invalid URL: bad port";
    }
    int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return "invalid URL: port out of range";
    out.port = static_cast<std::uint16_t>(port);
  }

  tail = tail.substr(0, tail.find('#'));
  if (!std::all_of(tail.begin(), tail.end(), validTargetChar)) {
    return "invalid URL: control character or space in path";
  }
  // Whichever branch runs, target starts with a slash, which ResolveLocation relies on; ?a=1
  // becomes /?a=1.
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return {};
}

std::string ResolveLocation(const Url& base, std::string_view location, Url& out) {
  if (location.find("://") != std::string_view::npos) return ParseUrl(location, out);
  if (location.empty()) return "redirect without a location";
  if (location.size() >= 2 && location.substr(0, 2) == "//") {
    return ParseUrl(base.scheme + ":" + std::string(location), out);
  }
  std::string target;
  if (location.front() == '/') {
    target = std::string(location);
  } else {
    // Relative to the directory of the current path (query dropped).
    std::string path = base.target.substr(0, base.target.find('?'));
    // For a base target of /a/b?c=1, path is /a/b, and the location d gives /a/d.
    target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  Url tmp = base;
  tmp.target = "/";
  // The authority is rebuilt by HostHeader, which keeps IPv6 brackets and a non-default port.
  return ParseUrl(base.scheme + "://" + tmp.HostHeader() + target, out);
}

}  // namespace velto::net
