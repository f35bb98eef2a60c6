/*
 * Runs tables of addresses through ParseUrl and ResolveLocation, which fill an output Url and
 * return an empty string on success or an error text otherwise. Accepted inputs are compared part
 * by part, refused ones only for having some error, and redirects by the full text of the resolved
 * URL.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace velto::net {
namespace {

TEST(ParseUrl, AcceptsTheAddressesTheClientDials) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"ws://localhost:8080/ws", "ws", "localhost", 8080, "/ws", "localhost:8080"},
      {"wss://gw.example.net/ws", "wss", "gw.example.net", 443, "/ws", "gw.example.net"},
      {"WSS://GW.Example.NET:443/ws", "wss", "gw.example.net", 443, "/ws", "gw.example.net"},
      {"ws://127.0.0.1", "ws", "127.0.0.1", 80, "/", "127.0.0.1"},
      {"ws://[::1]:9000/cable", "ws", "::1", 9000, "/cable", "[::1]:9000"},
      {"wss://[2001:db8::7]/ws", "wss", "2001:db8::7", 443, "/ws", "[2001:db8::7]"},
      {"http://h:81/version?x=1#frag", "http", "h", 81, "/version?x=1", "h:81"},
      {"https://h?q", "https", "h", 443, "/?q", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Url u;
    ASSERT_EQ(ParseUrl(c.in, u), "");
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.HostHeader(), c.hostHeader);
    EXPECT_EQ(u.secure, u.scheme == "wss" || u.scheme == "https");
  }
}

TEST(ParseUrl, RefusesMalformedAndUnsafeAddresses) {
  // Ports 0 and 65536 sit just outside 1 to 65535, so they catch a bound that is off by one.
  const char* cases[] = {
      "",
      "localhost:8080/ws",       // no scheme
      "ftp://h/",                // unsupported scheme
      "ws:///ws",                // no host
      "ws://:80/ws",             // no host
      "ws://h:/ws",              // empty port
      "ws://h:0/ws",             // port out of range
      "ws://h:65536/ws",         // port out of range
      "ws://h:8o/ws",            // bad port
      "ws://user:pw@h/ws",       // user info
      "ws://[::1/ws",            // unterminated IPv6
      "ws://[::1]x/ws",          // junk after IPv6
      "ws://h/ws\r\nX-Evil: 1",  // header injection
      "ws://h/a b",              // space in path
      "ws://h\x01/ws",           // control character in host
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    Url u;
    EXPECT_NE(ParseUrl(in, u), "");
  }
}

TEST(ResolveLocation, HandlesAbsoluteAndRelativeRedirects) {
  Url base;
  ASSERT_EQ(ParseUrl("https://h:8443/a/b?x", base), "");
  struct Case {
    const char* location;
    const char* result;
  };
  // The base path is /a/b with query x. "c?y=2" replaces the last segment and the query, giving
  // /a/c?y=2, while "//cdn.example/v" borrows only the scheme, so port 8443 is not carried over.
  const Case cases[] = {
      {"http://other/v", "http://other/v"},
      {"//cdn.example/v", "https://cdn.example/v"},
      {"/version", "https://h:8443/version"},
      {"c?y=2", "https://h:8443/a/c?y=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Url out;
    ASSERT_EQ(ResolveLocation(base, c.location, out), "");
    EXPECT_EQ(out.ToString(), c.result);
  }
  // An empty location is an error and does not resolve to the base itself.
  Url out;
  EXPECT_NE(ResolveLocation(base, "", out), "");
}

}  // namespace
}  // namespace velto::net
