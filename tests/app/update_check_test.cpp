// The update check against real HTTP servers on the loopback interface.
#include <gtest/gtest.h>

#include "app/update_check.hpp"
#include "http_test_server.hpp"

namespace velto::app {
namespace {

using net::nettest::HttpRoute;
using net::nettest::HttpTestServer;
using namespace std::chrono_literals;

// Nothing listens on port 1: the request fails without a response.
constexpr const char* kUnreachable = "http://127.0.0.1:1/version";

// Numbers decide the order, not text: 1.0.10 comes after 1.0.9, although a character comparison
// would put it first.
TEST(UpdateCheck, VersionsCompareByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool comparable;
    int order;
  };
  // Missing parts count as zero, so 1.0 equals 1.0.0. A leading "v", a trailing dot and the suffix
  // in these rows do not disturb the order. Text without a number is reported as not comparable,
  // which keeps it apart from equal.
  const Case cases[] = {
      {"1.0.10", "1.0.9", true, 1},
      {"1.0.9", "1.0.10", true, -1},
      {"1.1", "1.0.99", true, 1},
      {"2.0.0", "10.0.0", true, -1},
      {"1.0", "1.0.0", true, 0},
      {"1.0.0-Velto (Forensic)", "1.0.0-Velto (Forensic)", true, 0},
      {"1.0.1-Velto (Forensic)", "1.0.0-Velto (Forensic)", true, 1},
      {"v1.2.0", "1.1.9", true, 1},
      {"1.0.0.", "1.0.0", true, 0},
      {"latest", "1.0.0", false, 0},
      {"", "1.0.0", false, 0},
  };
  for (const Case& c : cases) {
    VersionOrder got = CompareVersions(c.a, c.b);
    EXPECT_EQ(got.comparable, c.comparable) << c.a << " vs " << c.b;
    // The order has no meaning for versions that cannot be compared; the zeros in those rows are
    // only filler.
    if (c.comparable) {
      EXPECT_EQ(got.order, c.order) << c.a << " vs " << c.b;
    }
  }
}

TEST(UpdateCheck, FallbackAddressFollowsTheServerAddress) {
  // The scheme maps ws to http and wss to https. A final /cable is replaced by /version, while
  // another path is kept and extended, so /ws becomes /ws/version.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://localhost:8080/cable", "http://localhost:8080/version"},
      {"wss://gateway.velto.chat/cable", "https://gateway.velto.chat/version"},
      {"ws://localhost:8080/ws", "http://localhost:8080/ws/version"},
      {"ws://10.0.0.1:9000", "http://10.0.0.1:9000/version"},
  };
  for (auto [server, expected] : cases) EXPECT_EQ(FallbackVersionAddress(server), expected);
}

// One answer from the endpoint and what the check must make of it. The rows place the program's
// own version above 0.9.12 and below 1.0.1.
struct AnswerCase {
  const char* name;
  int status;
  const char* body;
  const char* version;
  bool newer;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class PrimaryAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PrimaryAnswers, OnlyALaterVersionIsNews) {
  const AnswerCase& c = GetParam();
  HttpTestServer server({{"/version", HttpRoute{c.status, c.body, {}, false}}});
  UpdateCheckOptions options;
  options.endpoint = server.url("/version");
  options.timeout = 5s;
  // The server address leads to a closed port, so a version can come only from the primary
  // endpoint. That endpoint is named in answeredBy even when its body holds no usable version.
  UpdateCheckResult r = RunUpdateCheck("ws://127.0.0.1:1/cable", options);
  EXPECT_EQ(r.answeredBy, options.endpoint);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(r.newer, c.newer);
}

// The "same" row needs the raw string delimiter j because its version text contains a parenthesis
// followed by a quote, which would end a plain raw string early.
INSTANTIATE_TEST_SUITE_P(
    UpdateCheck, PrimaryAnswers,
    ::testing::Values(AnswerCase{"newer", 200,
                                 R"({"version":"1.0.1","url":"https://velto.chat/dl"})", "1.0.1",
                                 true},
                      AnswerCase{"same", 200, R"j({"version":"1.0.0-Velto (Forensic)","url":""})j",
                                 "1.0.0-Velto (Forensic)", false},
                      AnswerCase{"older", 200, R"({"version":"0.9.12"})", "0.9.12", false},
                      AnswerCase{"unordered", 200, R"({"version":"nightly"})", "nightly", false},
                      AnswerCase{"not json", 200, "<html>down</html>", "", false},
                      AnswerCase{"version not text", 200, R"({"version":2,"url":"x"})", "", false},
                      AnswerCase{"missing", 200, R"({"url":"x"})", "", false},
                      // The status is not looked at: a 404 that carries a version is an answer.
                      AnswerCase{"404 with version", 404, R"({"version":"1.2.0"})", "1.2.0", true},
                      AnswerCase{"404 plain", 404, "not found", "", false}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "not json"
      // becomes "not_json".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(UpdateCheck, UnreachableEndpointFallsBackToTheServersVersion) {
  HttpTestServer server({{"/version", HttpRoute{404, R"({"version":"1.0.10"})", {}, false}}});
  UpdateCheckOptions options;
  options.endpoint = kUnreachable;
  options.timeout = 5s;
  // This address maps to the very URL the test server answers on.
  const std::string address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/cable";
  UpdateCheckResult r = RunUpdateCheck(address, options);
  EXPECT_EQ(r.answeredBy, server.url("/version"));
  EXPECT_EQ(r.version, "1.0.10");
  EXPECT_TRUE(r.newer);
}

TEST(UpdateCheck, NothingWhenNeitherAddressAnswers) {
  UpdateCheckOptions options;
  options.endpoint = kUnreachable;
  options.timeout = 5s;
  // The fallback derived from this address is the same unreachable URL, so both requests fail and
  // answeredBy stays empty.
  UpdateCheckResult r = RunUpdateCheck("ws://127.0.0.1:1/cable", options);
  EXPECT_TRUE(r.answeredBy.empty());
  EXPECT_FALSE(r.newer);
}

}  // namespace
}  // namespace velto::app
