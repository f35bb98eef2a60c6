// A call between two real clients (velto-testpeer, placed and answered through the call
// windows), each in a home of its own behind a symmetric NAT, with every packet from one home to
// the other dropped: the only way between them is the TURN relay (Debian's coturn) that the
// vuruz names at sign-in with time-limited credentials. The test runs in a network namespace of
// its own (see CMakeLists.txt), which is the homes' "internet": the vuruz and the relay listen
// there and nothing leaves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "befriend.hpp"
#include "client_sign_up.hpp"
#include "nat_network.hpp"
#include "ping_probe.hpp"
#include "server/accounts/turn_credentials.hpp"
#include "testpeer_process.hpp"
#include "turn_server_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSecret = "nat-call-test-secret";

// The pair the client logged for a peer once connected ("local relay 10.240.1.1:5000, ...").
std::string pairLine(const std::string& log, const std::string& peer) {
  const std::string marker = "[WebRTC] Candidate pair with " + peer + ": ";
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return log.substr(start, log.find('\n', start) - start);
}

// The TURN user name of the client's sign-in result, as its raw frames show it.
std::string turnUser(const Json& state) {
  for (const auto& frame : state.value("raw", Json::array())) {
    const Json m = Json::parse(frame.get<std::string>(), nullptr, false);
    if (m.is_object() && m.value("type", "") == "auth_result" && m.contains("turn_config"))
      return m["turn_config"].value("username", "");
  }
  return {};
}

class NatCallEndToEnd : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override {
    return {"--listen", "0.0.0.0",    "--turn-secret",
            kSecret,    "--turn-url", "turn:" + NatNetwork::ServerAddress(1) + ":3478"};
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    signal(SIGPIPE, SIG_IGN);
    // Only inside a network namespace of the test's own: the homes' traffic must end there.
    if (std::getenv("VELTO_NAT_TEST_NETNS") == nullptr)
      GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    VuruzTest::SetUp();
    net_ = std::make_unique<NatNetwork>(server().Dir(), netOptions());
    ASSERT_EQ(net_->Build(), "");
    ASSERT_EQ(relay_.Start(server().Dir(),
                           {NatNetwork::ServerAddress(1), NatNetwork::ServerAddress(2)}, kSecret),
              "");
  }

  void TearDown() override {
    peers_.clear();
    net_.reset();
    if (!IsSkipped()) VuruzTest::TearDown();
  }

  std::string url(int home) {
    return "ws://" + NatNetwork::ServerAddress(home) + ":" + std::to_string(server().Port()) +
           "/ws";
  }

  // A client with the call windows in its home, signed in through the sign-in window.
  TestPeer& client(const std::string& name, int home) {
    auto& p = peers_[name];
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), clientEnv());
    p->SetLauncher({"/usr/sbin/ip", "netns", "exec", net_->ClientNamespace(home)});
    EXPECT_EQ(p->Start(), "");
    EXPECT_TRUE(p->Call({{"cmd", "install_windows"}}).value("ok", false));
    EXPECT_TRUE(p->Call({{"cmd", "install_calls"}}).value("ok", false));
    RegisterAndVerifyThroughClient(*p, server(), url(home), PasswordOf(name), EmailOf(name));
    Json in = p->Call({{"cmd", "ui_signin"},
                       {"user", name},
                       {"password", PasswordOf(name)},
                       {"server", url(home)}},
                      40s);
    EXPECT_TRUE(in.value("ok", false)) << in.dump() << p->Log();
    EXPECT_TRUE(p->Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
    return *p;
  }

  static std::string status(const Json& s, const std::string& peer) {
    return s["calls"].contains(peer) ? s["calls"][peer].value("status", "") : "";
  }
  static bool ringing(const Json& s, const std::string& from) {
    for (const auto& r : s.value("ringing", Json::array()))
      if (r == from) return true;
    return false;
  }

  virtual NatOptions netOptions() const { return {}; }
  virtual std::map<std::string, std::string> clientEnv() const {
    return {{"VELTO_TEST_RECONNECT_MS", "300"},
            {"PULSE_SERVER", "unix:/nonexistent/velto-no-server"}};
  }
  // Whether the relay's log shows an allocation taken with this TURN user name.
  void expectRelayAllocationBy(const std::string& username) {
    const std::string relayLog = relay_.Log();
    EXPECT_NE(relayLog.find("username=<" + username + ">"), std::string::npos)
        << username << "\n"
        << relayLog.substr(0, 4000);
  }
  std::map<std::string, std::string> callThroughTheRelay(TestPeer& alice, TestPeer& bob);
  // The relay took each client's allocation with the credentials its "auth_result" carried.
  void expectAllocationsWithTheSignInsCredentials(TestPeer& alice, TestPeer& bob) {
    for (TestPeer* p : {&alice, &bob}) {
      const std::string issued = turnUser(p->State());
      EXPECT_NE(issued.find(":" + p->Name()), std::string::npos) << p->State().dump();
      expectRelayAllocationBy(issued);
    }
  }

  std::unique_ptr<NatNetwork> net_;
  TurnServerProcess relay_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

// Alice (home 1) calls bob (home 2) through the call windows; both must connect through the
// relay. Each side's logged pair, by name.
std::map<std::string, std::string> NatCallEndToEnd::callThroughTheRelay(TestPeer& alice,
                                                                        TestPeer& bob) {
  std::map<std::string, std::string> pairs;
  alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  EXPECT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); })) << bob.Log();
  EXPECT_TRUE(bob.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
    if (!self->Await([other](const Json& s) { return status(s, other) == "Connected P2P"; }, "",
                     20s)) {
      ADD_FAILURE() << self->Name() << " did not connect\n"
                    << self->State().dump() << self->Log() << "\nrelay:\n"
                    << relay_.Log().substr(0, 4000);
      return pairs;
    }

  // Each side's chosen pair runs through the relay, whose addresses are the internet's.
  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
    EXPECT_TRUE(self->WaitForLog("[WebRTC] Candidate pair with " + std::string(other), 5s))
        << self->Log();
    const std::string pair = pairLine(self->Log(), other);
    EXPECT_NE(pair.find("relay 10.240."), std::string::npos) << self->Name() << ": " << pair;
    pairs[self->Name()] = pair;
  }
  // ICE tried the direct way too, and the internet dropped it.
  EXPECT_GT(net_->DroppedBetweenHomes(), 0);

  EXPECT_TRUE(alice.Call({{"cmd", "ui_end_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(bob.Await([](const Json& s) { return !s["calls"].contains("alice"); }));
  return pairs;
}

TEST_F(NatCallEndToEnd, CallBetweenTwoHomesBehindSymmetricNatsConnectsThroughTheRelay) {
  // No direct way between the homes, while each reaches the servers.
  ASSERT_EQ(PingFrom(net_->ClientNamespace(1), NatNetwork::RouterPublicAddress(2)),
            PingOutcome::Unreachable);
  ASSERT_EQ(PingFrom(net_->ClientNamespace(2), NatNetwork::RouterPublicAddress(1)),
            PingOutcome::Unreachable);
  ASSERT_EQ(PingFrom(net_->ClientNamespace(2), NatNetwork::ServerAddress(1)),
            PingOutcome::Answered);

  TestPeer& alice = client("alice", 1);
  TestPeer& bob = client("bob", 2);
  ASSERT_FALSE(HasFatalFailure());
  Befriend(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  callThroughTheRelay(alice, bob);
  expectAllocationsWithTheSignInsCredentials(alice, bob);
}

// Bob's home lets no UDP out: only the relay's TCP listener, offered beside its UDP one, reaches
// him.
class NatCallWithoutUdpEndToEnd : public NatCallEndToEnd {
 protected:
  NatOptions netOptions() const override {
    NatOptions o;
    o.udpBlockedHome = 2;
    return o;
  }
};

TEST_F(NatCallWithoutUdpEndToEnd, ACalleeWhoseFirewallLetsNoUdpOutIsReachedOverTcpToTheRelay) {
  TestPeer& alice = client("alice", 1);
  TestPeer& bob = client("bob", 2);
  ASSERT_FALSE(HasFatalFailure());
  Befriend(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  callThroughTheRelay(alice, bob);
  expectAllocationsWithTheSignInsCredentials(alice, bob);
  EXPECT_GT(net_->UdpDroppedByFirewall(), 0) << "bob's firewall let UDP through";
}

// A vuruz that names no relay: the client falls back to DAVEVI_TURN_URL/_USER/_PASS.
class NatCallThroughTheEnvironmentsRelayEndToEnd : public NatCallEndToEnd {
 protected:
  std::vector<std::string> ExtraArgs() const override { return {"--listen", "0.0.0.0"}; }
  std::map<std::string, std::string> clientEnv() const override {
    auto env = NatCallEndToEnd::clientEnv();
    env["DAVEVI_TURN_URL"] = relayUrl();
    env["DAVEVI_TURN_USER"] = credentials().Username;
    env["DAVEVI_TURN_PASS"] = credentials().Password;
    return env;
  }
  static std::string relayUrl() { return "turn:" + NatNetwork::ServerAddress(1) + ":3478"; }
  static const protocol::TurnConfig& credentials() {
    static const protocol::TurnConfig turn = [] {
      server::TurnSettings settings;
      settings.secret = kSecret;
      settings.urls = {relayUrl()};
      return *server::IssueTurnCredentials(settings, "from-the-environment", std::time(nullptr));
    }();
    return turn;
  }
};

TEST_F(NatCallThroughTheEnvironmentsRelayEndToEnd,
       WithoutARelayFromTheSignInTheEnvironmentsIsUsed) {
  TestPeer& alice = client("alice", 1);
  TestPeer& bob = client("bob", 2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(turnUser(alice.State()), "") << "the vuruz named a relay after all";
  Befriend(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  callThroughTheRelay(alice, bob);
  expectRelayAllocationBy(credentials().Username);
}

}  // namespace
}  // namespace velto::testing
