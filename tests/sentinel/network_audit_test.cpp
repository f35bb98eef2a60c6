/*
 * Checks the network audit against a local STUN responder and the text report built from its
 * result. The responder plays a chosen behaviour, records the requests it gets and the addresses
 * they came from, and the tests read those records after the audit has returned. Since the audit's
 * port is not known beforehand, the recorded sender address supplies the expected endpoint. The
 * report tests cover the formatter with a fixed result first, then the path through Sentinel and
 * its options.
 */
#include "sentinel/network_audit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sentinel/diagnostic_report.hpp"
#include "sentinel/sentinel.hpp"
#include "stun_responder.hpp"

namespace velto::sentinel {
namespace {

using test::ResponderMode;
using test::StunResponder;

// Compared as exact text. It names 3s although loopback() passes 300 ms, so the wording does not
// follow the configured value.
constexpr const char* kNoReply =
    "WARNING: STUN reply not received within 3s. UDP may be blocked outbound. Try `sudo ufw "
    "allow out 19302/udp`.";

StunServer loopback(std::uint16_t port) {
  return StunServer{"127.0.0.1", port, std::chrono::milliseconds(300)};
}

void expectWellFormedBindingRequest(const std::vector<std::uint8_t>& request) {
  // Must be fatal, because the checks below index into the bytes. The 20 bytes are a bare STUN
  // header: type 2, length 2, cookie 4 and transaction ID 12. A fatal failure leaves only this
  // helper, not the calling test.
  ASSERT_EQ(request.size(), 20u);
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(request[1], 0x01);  // Binding request
  EXPECT_EQ(request[2], 0x00);
  EXPECT_EQ(request[3], 0x00);  // no attributes
  // The fixed STUN magic cookie 0x2112A442, most significant byte first.
  EXPECT_EQ(request[4], 0x21);
  EXPECT_EQ(request[5], 0x12);
  EXPECT_EQ(request[6], 0xA4);
  EXPECT_EQ(request[7], 0x42);
}

struct AuditCase {
  const char* name;
  ResponderMode mode;
  bool healthy;
  // Endpoint when it is a fixed text; otherwise it must be the audit socket's own address,
  // which on loopback is also what a real STUN server reports as mapped.
  std::optional<std::string> fixedEndpoint;
  // Left empty when the text depends on the socket's port; the test then expects the success
  // sentence followed by the sender address.
  std::optional<std::string> advice;
};

// GoogleTest finds this by overload lookup and prints the case name in failure messages instead of
// a dump of the struct.
void PrintTo(const AuditCase& c, std::ostream* os) {
  *os << c.name;
}

class AuditAgainstResponder : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditAgainstResponder, GivesTheExpectedResult) {
  const AuditCase& c = GetParam();
  StunResponder responder(c.mode);

  AuditResult result = NetworkAudit(loopback(responder.port()));

  // Exactly one request means the audit does not resend, even when the responder stays silent, and
  // it guards the [0] accesses that follow.
  ASSERT_EQ(responder.requests().size(), 1u);
  expectWellFormedBindingRequest(responder.requests()[0]);
  const std::string ownAddress = responder.senders()[0];

  EXPECT_EQ(result.healthy, c.healthy);
  // Without a usable reply the endpoint is still the socket's own address, so the silent and short
  // cases leave fixedEndpoint empty just as the mapped one does.
  EXPECT_EQ(result.endpoint, c.fixedEndpoint.value_or(ownAddress));
  EXPECT_EQ(result.advice,
            c.advice.value_or("UDP path verified. NAT-mapped address: " + ownAddress));
}

// Health depends on whether a reply counts, not on whether it can be parsed: garbage and IPv6-only
// replies are healthy with an unknown endpoint, a short one is treated like silence. The lambda
// turns the case names into test names, so they must be unique and contain no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sentinel, AuditAgainstResponder,
    ::testing::Values(
        AuditCase{"MappedAddressReported", ResponderMode::kXorMapped, true, {}, {}},
        AuditCase{"NoReplyTimesOut", ResponderMode::kSilent, false, {}, kNoReply},
        AuditCase{"ShortReplyCountsAsNone", ResponderMode::kShort, false, {}, kNoReply},
        AuditCase{"GarbageReplyStillProvesThePath", ResponderMode::kGarbage, true,
                  "Unknown (STUN response unparseable)",
                  "UDP path verified. NAT-mapped address: Unknown (STUN response unparseable)"},
        AuditCase{"IPv6OnlyReplyStillProvesThePath", ResponderMode::kIPv6Only, true,
                  "Unknown (STUN response unparseable)",
                  "UDP path verified. NAT-mapped address: Unknown (STUN response unparseable)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SentinelNetworkAudit, RefusedPortIsReportedAsNoReply) {
  AuditResult result = NetworkAudit(loopback(test::closedLoopbackPort()));
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.advice, kNoReply);
  // A starts-with test: rfind limited to position 0. No responder saw this socket, so its port
  // cannot be compared.
  EXPECT_EQ(result.endpoint.rfind("127.0.0.1:", 0), 0u) << result.endpoint;
}

TEST(SentinelNetworkAudit, UnresolvableHostIsADnsFailure) {
  AuditResult result = NetworkAudit(StunServer{"", 3478, std::chrono::milliseconds(300)});
  EXPECT_FALSE(result.healthy);
  // Plain "Unknown" sets a failed lookup apart from a missing reply, where the local address is
  // reported.
  EXPECT_EQ(result.endpoint, "Unknown");
  EXPECT_EQ(result.advice, "DNS lookup failed for STUN server.");
}

TEST(SentinelNetworkAudit, EachAuditUsesAFreshTransactionId) {
  StunResponder responder(ResponderMode::kXorMapped);
  NetworkAudit(loopback(responder.port()));
  NetworkAudit(loopback(responder.port()));
  auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Skips type, length and cookie, which are the same in both requests, and leaves the 12-byte
  // transaction ID.
  std::vector<std::uint8_t> first(requests[0].begin() + 8, requests[0].end());
  std::vector<std::uint8_t> second(requests[1].begin() + 8, requests[1].end());
  EXPECT_NE(first, second);
}

TEST(SentinelDiagnosticReport, HealthyReportText) {
  AuditResult audit{"198.51.100.4:40000", true,
                    "UDP path verified. NAT-mapped address: 198.51.100.4:40000"};
  EXPECT_EQ(formatDiagnosticReport(audit),
            "Velto SENTINEL REPORT\n"
            "-----------------------\n"
            "System: HEALTHY\n"
            "Public Endpoint: 198.51.100.4:40000\n"
            "Media Path: true\n"
            "\n"
            "ADVICE:\n"
            "UDP path verified. NAT-mapped address: 198.51.100.4:40000");
}

TEST(SentinelDiagnosticReport, SummariesRunTheAuditAgainstTheConfiguredServer) {
  StunResponder responder(ResponderMode::kSilent);
  SentinelOptions options;
  options.stun = loopback(responder.port());
  // No issue callback is needed because this test never starts the watch.
  Sentinel sentinel(nullptr, options);

  std::string report = sentinel.GetDiagnosticSummaries();

  ASSERT_EQ(responder.senders().size(), 1u);
  EXPECT_EQ(report,
            "Velto SENTINEL REPORT\n-----------------------\nSystem: DEGRADED\n"
            "Public Endpoint: " +
                responder.senders()[0] + "\nMedia Path: false\n\nADVICE:\n" + kNoReply);
}

}  // namespace
}  // namespace velto::sentinel
