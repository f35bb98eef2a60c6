// A call between two real clients (velto-testpeer, placed and answered through the call
// windows), each in a home of its own, routed (no NAT) through the test's own network namespace,
// which drops a share of every UDP packet between the homes at random with nftables while vde
// wirefilter delays and jitters home 1's link: the tone one side plays must keep sounding at the
// far end. The test runs in a network namespace of its own (see CMakeLists.txt), so the homes,
// the loss and the delay exist only there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "befriend.hpp"
#include "child_process.hpp"
#include "client_sign_up.hpp"
#include "nat_network.hpp"
#include "poll.hpp"
#include "sink_recorder.hpp"
#include "sound_analysis.hpp"
#include "testpeer_process.hpp"
#include "tone_player.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;
using namespace velto::audio::testing;

constexpr double kAliceTone = 1100;
constexpr int kLossPercent = 5;
constexpr int kDelayMs = 40;
constexpr int kJitterMs = 10;
// Opus conceals a lost packet; the bound leaves room for a loaded machine.
constexpr double kMaxSilentShare = 0.02;
// What bob hears is alice's tone in most of its sounding 50 ms windows, at whatever level the
// echo canceller leaves it: a window of concealment or a jump in phase may be less clean.
constexpr double kMinToneShare = 0.8;
// The vde hub and wirefilter take a moment to pass packets, longer on a loaded machine.
constexpr auto kLinkUpDeadline = 30s;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Drops percent of the UDP packets this namespace forwards between the homes, at random, and
// counts them, until the object goes.
class RandomUdpDrop {
 public:
  RandomUdpDrop(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~RandomUdpDrop() {
    if (on_) run("nft delete table inet velto_loss");
  }
  bool Start(int percent) {
    const auto file = dir_ / "loss.nft";
    std::ofstream(file) << "table inet velto_loss {\n"
                           "  chain forward {\n"
                           "    type filter hook forward priority -10;\n"
                           "    meta l4proto udp numgen random mod 100 < "
                        << percent
                        << " counter drop\n"
                           "  }\n"
                           "}\n";
    on_ = run("nft -f " + file.string());
    return on_;
  }
  // Packets dropped so far, or -1 if unreadable.
  long Dropped() const {
    FILE* pipe = popen("nft list chain inet velto_loss forward 2>/dev/null", "r");
    if (pipe == nullptr) return -1;
    std::string out;
    char buf[512];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    std::smatch m;
    static const std::regex packets("counter packets ([0-9]+)");
    return std::regex_search(out, m, packets) ? std::stol(m[1]) : -1;
  }

 private:
  std::filesystem::path dir_;
  bool on_ = false;
};

// Delays both directions of a link of this namespace (the kernel has no netem): the link moves
// to a bridge with tap A, a vde hub serves A, and vde wirefilter joins the hub to tap B, which
// takes over the link's address (and so the routes through it).
class DelayedLink {
 public:
  explicit DelayedLink(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DelayedLink() {
    for (pid_t pid : {filter_, hub_})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    if (stdin_ >= 0) close(stdin_);
    for (const char* link : {"vdlbr", "vdla", "vdlb"}) run(std::string("ip link del ") + link);
  }
  // Empty on success, else what failed.
  std::string Start(const std::string& link, const std::string& address, const std::string& route,
                    int delayMs, int jitterMs) {
    if (!run("command -v vde_switch") || !run("command -v wirefilter"))
      return "needs vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter, in "
             "scripts/packages.txt) to delay the link";
    if (!run("ip tuntap add dev vdla mode tap") || !run("ip tuntap add dev vdlb mode tap") ||
        !run("ip link add vdlbr type bridge") || !run("ip addr del " + address + " dev " + link) ||
        !run("ip link set " + link + " master vdlbr") || !run("ip link set vdla master vdlbr") ||
        !run("ip addr add " + address + " dev vdlb") || !run("ip link set vdlbr up") ||
        !run("ip link set vdla up") || !run("ip link set vdlb up") ||
        !run("ip route replace " + route))
      return "could not put the taps on " + link;
    // Both read their stdin and end at its close; this end stays open until the object goes.
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    stdin_ = fds[1];
    const int log = open((dir_ / "vde.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const ChildFds io{fds[0], log, log};
    const std::string sock = (dir_ / "vde.sock").string();
    std::string error;
    hub_ = SpawnChild({"/usr/bin/vde_switch", "--hub", "--tap", "vdla", "--sock", sock}, {}, io,
                      error);
    for (int i = 0; hub_ > 0 && i < 200 && !std::filesystem::exists(sock + "/ctl"); ++i)
      std::this_thread::sleep_for(10ms);
    if (hub_ > 0)
      filter_ = SpawnChild({"/usr/bin/wirefilter", "-v", sock + ":tap://vdlb", "-d",
                            std::to_string(delayMs) + "+" + std::to_string(jitterMs)},
                           {}, io, error);
    close(fds[0]);
    if (log >= 0) close(log);
    if (hub_ <= 0 || filter_ <= 0) return "could not start the vde hub or wirefilter: " + error;
    return {};
  }

 private:
  std::filesystem::path dir_;
  pid_t hub_ = -1, filter_ = -1;
  int stdin_ = -1;
};

std::string status(const Json& s, const std::string& peer) {
  return s.contains("calls") && s["calls"].contains(peer) ? s["calls"][peer].value("status", "")
                                                          : "";
}

bool ringing(const Json& s, const std::string& from) {
  for (const auto& r : s.value("ringing", Json::array()))
    if (r == from) return true;
  return false;
}

std::vector<std::int16_t> record(const PrivateNullSink& speaker, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  if (!rec.Start(speaker.Name()).empty()) return {};
  std::this_thread::sleep_for(length);
  return rec.Stop();
}

// Whether the speaker carries the tone over a short stretch: it sounds, and mostly as the tone.
bool hears(const PrivateNullSink& speaker, double frequency) {
  const auto samples = record(speaker, 300ms);
  return !samples.empty() && SilentWindowShare(samples, kRecordRate) < 0.5 &&
         ToneWindowShare(samples, kRecordRate, frequency) >= kMinToneShare;
}

class LossyLinkEndToEnd : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override { return {"--listen", "0.0.0.0"}; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
    if (std::getenv("VELTO_LOSSY_LINK_TEST_NETNS") == nullptr)
      GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
    // scripts/packages.txt installs it: a missing nft is a broken set-up, not a reason to pass.
    if (!run("command -v nft"))
      GTEST_FAIL() << "needs nft (Debian's nftables, in scripts/packages.txt) to drop packets";
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    VuruzTest::SetUp();
    NatOptions routed;
    routed.masquerade = false;
    routed.symmetricNat = false;
    routed.blockDirect = false;
    net_ = std::make_unique<NatNetwork>(server().Dir(), routed);
    ASSERT_EQ(net_->Build(), "");
    // Home 1's link to this namespace delays and jitters every packet, both ways; the homes'
    // packets to each other all cross it.
    delay_ = std::make_unique<DelayedLink>(server().Dir());
    const std::string delayed = delay_->Start(
        net_->Uplink(1), NatNetwork::ServerAddress(1) + "/24",
        "192.168.1.0/24 via " + NatNetwork::RouterPublicAddress(1), kDelayMs, kJitterMs);
    if (!delayed.empty()) GTEST_FAIL() << delayed;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollUntil([] { return run("ping -c 1 -W 1 " + NatNetwork::ClientAddress(1)); },
                          kLinkUpDeadline, 200ms))
        << "home 1 does not answer through the delayed link within "
        << std::chrono::duration_cast<std::chrono::seconds>(kLinkUpDeadline).count() << " s";
    std::printf("[ figure ] the delayed link answered a ping (with its ARP) after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  void TearDown() override {
    peers_.clear();
    delay_.reset();
    net_.reset();
    if (!IsSkipped()) VuruzTest::TearDown();
  }

  std::string url(int home) {
    return "ws://" + NatNetwork::ServerAddress(home) + ":" + std::to_string(server().Port()) +
           "/ws";
  }

  // A client with the call windows in its home, its microphone and speaker sinks of its own,
  // signed in through the sign-in window.
  TestPeer& client(const std::string& name, int home) {
    auto& audio = audio_[name];
    audio = std::make_unique<Audio>();
    EXPECT_TRUE(audio->mic.Loaded() && audio->speaker.Loaded());
    std::map<std::string, std::string> env;
    env["VELTO_TEST_RECONNECT_MS"] = "300";
    env["PULSE_SOURCE"] = audio->mic.Name() + ".monitor";
    env["PULSE_SINK"] = audio->speaker.Name();
    auto& p = peers_[name];
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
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

  struct Audio {
    PrivateNullSink mic, speaker;
  };
  std::unique_ptr<NatNetwork> net_;
  std::unique_ptr<DelayedLink> delay_;
  std::map<std::string, std::unique_ptr<Audio>> audio_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

TEST_F(LossyLinkEndToEnd, ToneKeepsSoundingThroughRandomUdpLossBetweenTheHomes) {
  TestPeer& alice = client("alice", 1);
  TestPeer& bob = client("bob", 2);
  ASSERT_FALSE(HasFatalFailure());
  Befriend(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  TonePlayer aliceVoice;
  ASSERT_EQ(aliceVoice.Start(audio_["alice"]->mic.Name(), kAliceTone), "");
  alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  ASSERT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); })) << bob.Log();
  ASSERT_TRUE(bob.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
    ASSERT_TRUE(self->Await([other](const Json& s) { return status(s, other) == "Connected P2P"; },
                            "", 30s))
        << self->State().dump() << self->Log();
  ASSERT_TRUE(PollUntil([&] { return hears(audio_["bob"]->speaker, kAliceTone); }, 15s, 0ms))
      << "bob does not hear alice before any loss";

  RandomUdpDrop loss(server().Dir());
  ASSERT_TRUE(loss.Start(kLossPercent)) << "nft refused the random drop";
  const auto samples = record(audio_["bob"]->speaker, 8s);
  ASSERT_FALSE(samples.empty()) << "could not record bob's speaker";
  const long dropped = loss.Dropped();
  const double silent = SilentWindowShare(samples, kRecordRate);
  const double tone = ToneWindowShare(samples, kRecordRate, kAliceTone);
  std::printf(
      "[ figure ] %d %% random UDP loss: %ld packets dropped, %.2f %% of 20 ms windows "
      "silent at the far end (bound %.0f %%), %.0f %% of the sounding windows alice's tone\n",
      kLossPercent, dropped, silent * 100, kMaxSilentShare * 100, tone * 100);
  EXPECT_GT(dropped, 0) << "the media did not cross the lossy link";
  EXPECT_LE(silent, kMaxSilentShare) << "share of silent 20 ms windows";
  EXPECT_GE(tone, kMinToneShare) << "what bob hears is not alice's tone";
  EXPECT_EQ(status(alice.State(), "bob"), "Connected P2P") << "the loss broke the call";

  ASSERT_TRUE(alice.Call({{"cmd", "ui_end_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(bob.Await([](const Json& s) { return !s["calls"].contains("alice"); }));
}

}  // namespace
}  // namespace velto::testing
