/*
 * Checks HttpGet against servers running inside the test process, so no outside network is needed.
 * Tables of cases pair a URL with the expected status, body and error, first for requests that get
 * an answer and then for those that get none. The last test repeats a plain request over TLS, with
 * and without the test's own certificate authority. Throughout, status 0 means that no HTTP answer
 * arrived, while a non-empty error can also come with a real status.
 */
#include "net/http_get.hpp"

#include <gtest/gtest.h>

#include "http_test_server.hpp"
#include "test_pki.hpp"
#include "ws_test_server.hpp"

namespace velto::net {
namespace {

using namespace std::chrono_literals;
using nettest::HttpRoute;
using nettest::HttpTestServer;
using Clock = std::chrono::steady_clock;

// Served and compared as plain bytes; nothing here parses the JSON or contacts the address in it.
const std::string kVersion = R"({"version":"1.0.1","url":"https://example.invalid/dl"})";

TEST(HttpGet, ReturnsStatusAndBodyAndFollowsRedirects) {
  // Both large bodies are 2 << 20 = 2097152 bytes, twice the limit of 1048576. /big announces its
  // length and /chunked does not, so the limit must also hold while the body is still arriving.
  std::map<std::string, HttpRoute> routes{
      {"/version", {200, kVersion, {{"Content-Type", "application/json"}}, false}},
      {"/missing", {404, kVersion, {}, false}},
      {"/moved", {302, "", {{"Location", "/version"}}, false}},
      {"/relative", {307, "", {{"Location", "version"}}, false}},
      {"/loop", {301, "", {{"Location", "/loop"}}, false}},
      {"/nowhere", {302, "", {}, false}},
      {"/big", {200, std::string(2 << 20, 'b'), {}, false}},
      {"/chunked", {200, std::string(2 << 20, 'c'), {{"Transfer-Encoding", "chunked"}}, false}},
  };
  HttpTestServer server(routes);
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string error;
    std::string finalPath;
  };
  const Case cases[] = {
      {"/version", 200, kVersion, "", "/version"},
      {"/missing", 404, kVersion, "", "/missing"},  // an error status is still an answer
      {"/unknown", 404, "no route", "", "/unknown"},
      {"/moved", 200, kVersion, "", "/version"},
      {"/relative", 200, kVersion, "", "/version"},
      {"/loop", 301, "", "too many redirects", "/loop"},
      {"/nowhere", 302, "", "", "/nowhere"},  // a redirect without Location is the answer
      {"/big", 200, "", "response body exceeds 1048576 bytes", ""},
      {"/chunked", 200, "", "response body exceeds 1048576 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = HttpGet(server.url(c.path), 5s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    // EXPECT_TRUE keeps a mismatch from printing up to two megabytes of body.
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
    // An empty finalPath means that the final URL is not checked.
    if (!c.finalPath.empty()) {
      EXPECT_EQ(r.url, server.url(c.finalPath));
    }
  }
}

TEST(HttpGet, FailuresWithoutAnAnswerHaveStatusZero) {
  // /hang accepts the request and never answers it, so the timeout has to cover the wait for a
  // response too.
  HttpTestServer server({{"/hang", {200, "", {}, true}}});
  nettest::SilentListener silent;
  const std::string closed = std::to_string(nettest::ClosedPort());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server.url("/hang"), "request timed out after 300 ms"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/version",
       "request timed out after 300 ms"},
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/version",
       "request timed out after 300 ms"},
      {"http://127.0.0.1:" + closed + "/version", "connect 127.0.0.1:" + closed},
      {"ws://127.0.0.1/version", "not an HTTP URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto start = Clock::now();
    HttpResponse r = HttpGet(c.url, 300ms);
    // Far above the 300 ms timeout to allow for a slow machine, yet low enough to catch a request
    // that ignores it.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(r.status, 0);
    // Searches for a part of the text, because a connect error may carry the system's own message
    // as well.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(HttpGet, HttpsVerifiesTheServer) {
  // The certificate covers both the name and the address, and the loop below tries each as the
  // host of the URL.
  nettest::TestPki pki("DNS:localhost,IP:127.0.0.1");
  HttpTestServer server({{"/version", {200, kVersion, {}, false}}}, pki.server());
  HttpOptions trusted;
  trusted.extraCaFile = pki.caFile();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpResponse r = HttpGet(server.url("/version", host), 5s, trusted);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kVersion);
  }
  // The same server without extraCaFile must be refused before any HTTP status is received.
  HttpResponse untrusted = HttpGet(server.url("/version"), 5s);
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos)
      << untrusted.error;
}

}  // namespace
}  // namespace velto::net
