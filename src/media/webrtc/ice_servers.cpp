#include "media/webrtc/ice_servers.hpp"

#include <algorithm>
#include <cstdlib>

namespace velto::webrtc {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// RFC 3986 unreserved characters stay; everything else is %XX, so ':' and '@' in REST
// credentials ("1700000000:alice") survive the user-info form.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// Splits "scheme:rest" and drops a "//" the caller may already have written.
bool splitScheme(const std::string& url, std::string& scheme, std::string& rest) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  scheme = url.substr(0, colon);
  rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return !rest.empty();
}

}  // namespace

std::vector<IceServer> iceServers(const std::optional<protocol::TurnConfig>& turn,
                                  const BuiltInRelays& relays) {
  std::vector<IceServer> list;
  list.push_back({{"stun:" + relays.stunHost + ":19302"}, {}, {}});
  if (turn && !turn->URL.empty()) {
    IceServer entry{{trim(turn->URL)}, turn->Username, turn->Password};
    const std::string& url = entry.urls.front();
    if (url.rfind("turn:", 0) == 0 && url.find("transport=") == std::string::npos)
      entry.urls.push_back(url + (url.find('?') == std::string::npos ? "?" : "&") +
                           "transport=tcp");
    list.push_back(std::move(entry));
    return list;
  }
  if (const std::string urls = env("DAVEVI_TURN_URL"); !urls.empty()) {
    IceServer entry;
    std::size_t start = 0;
    for (;;) {
      const auto comma = urls.find(',', start);
      entry.urls.push_back(trim(urls.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    entry.username = env("DAVEVI_TURN_USER");
    entry.credential = env("DAVEVI_TURN_PASS");
    list.push_back(std::move(entry));
    return list;
  }
  const std::string host = relays.turnHost;
  list.push_back(
      {{"turn:" + host + ":80", "turn:" + host + ":443", "turn:" + host + ":443?transport=tcp"},
       relays.turnUsername,
       relays.turnPassword});
  return list;
}

bool IsTurnUrl(const std::string& url) {
  const std::string t = trim(url);
  return t.rfind("turn:", 0) == 0 || t.rfind("turns:", 0) == 0;
}

std::vector<IceServer> SessionIceServers(const std::vector<IceServer>& perCall,
                                         const std::vector<IceServer>& defaults) {
  if (perCall.empty()) return defaults;
  auto namesTurn = [](const IceServer& s) {
    return std::any_of(s.urls.begin(), s.urls.end(), IsTurnUrl);
  };
  if (std::any_of(perCall.begin(), perCall.end(), namesTurn)) return perCall;
  std::vector<IceServer> list = perCall;
  for (const IceServer& s : defaults)
    if (namesTurn(s)) list.push_back(s);
  return list;
}

std::vector<IceServer> CallStunServers() {
  return {{{"stun:stun.l.google.com:19302"}, {}, {}},
          {{"stun:stun1.l.google.com:19302"}, {}, {}},
          {{"stun:stun2.l.google.com:19302"}, {}, {}}};
}

std::string StunUrlForStack(const std::string& url) {
  std::string scheme, rest;
  if (!splitScheme(trim(url), scheme, rest) || scheme != "stun") return {};
  return "stun://" + rest;
}

std::string TurnUrlForStack(const std::string& url, const std::string& username,
                            const std::string& credential) {
  std::string scheme, rest;
  if (!splitScheme(trim(url), scheme, rest) || (scheme != "turn" && scheme != "turns")) return {};
  // A user-info already in the URL wins over the separate fields.
  if (rest.find('@') != std::string::npos || (username.empty() && credential.empty()))
    return scheme + "://" + rest;
  return scheme + "://" + percentEncode(username) + ":" + percentEncode(credential) + "@" + rest;
}

}  // namespace velto::webrtc
