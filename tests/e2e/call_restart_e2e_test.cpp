// A call whose direct path is cut while both clients stay signed in: the caller renews the
// connection over the vuruz, nothing rings again, and the voice comes back; a cut that lasts
// past the give-up time ends the call with the reason. Two real clients (velto-testpeer with the
// call windows), each in a network namespace of its own on one bridge with the vuruz; the cut is
// an nftables table in the caller's namespace that drops everything on its link but its
// connection to the vuruz, so both stay signed in. The test runs in a network namespace of its own
// (see CMakeLists.txt), so the bridge exists only there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "client_sign_up.hpp"
#include "protocol/vuruz_message.hpp"
#include "raw_frames.hpp"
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
constexpr double kBobTone = 700;
constexpr double kHeard = 0.08;
// The give-up time the call window states, and what a loaded machine adds to it.
constexpr auto kGiveUp = 20s;
constexpr auto kSlack = 6s;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool haveNft() {
  return run("command -v nft");
}

// The bridge (10.79.0.1/24, where the vuruz listens) and one namespace per client on it. Names
// carry the process id, so parallel runs never meet; everything goes again at the end.
class Bridge {
 public:
  Bridge() : tag_(std::to_string(getpid() % 1000000)) {}
  ~Bridge() {
    for (const auto& n : namespaces_) run("ip netns del " + n);
    run("ip link del vrb" + tag_);
  }
  bool Build() {
    return run("ip link set lo up") && run("ip link add vrb" + tag_ + " type bridge") &&
           run("ip addr add 10.79.0.1/24 dev vrb" + tag_) && run("ip link set vrb" + tag_ + " up");
  }
  // A namespace at 10.79.0.<host>; its name, empty on failure.
  std::string Host(int host) {
    const std::string ns = "vre" + tag_ + "x" + std::to_string(host);
    const std::string link = "vre" + std::to_string(host) + "_" + tag_;
    if (!run("ip netns add " + ns)) return "";
    namespaces_.push_back(ns);
    bool ok = run("ip -n " + ns + " link set lo up") &&
              run("ip link add " + link + " type veth peer name eth0 netns " + ns) &&
              run("ip link set " + link + " master vrb" + tag_) &&
              run("ip link set " + link + " up") &&
              run("ip -n " + ns + " addr add 10.79.0." + std::to_string(host) + "/24 dev eth0") &&
              run("ip -n " + ns + " link set eth0 up");
    for (int i = 0; ok && i < 300; ++i) {
      if (run("ip -n " + ns + " -o link show dev eth0 | grep -q LOWER_UP")) return ns;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  std::string tag_;
  std::vector<std::string> namespaces_;
};

// Drops every packet on the link of namespace ns, both ways and IPv6 too (link-local addresses
// are candidates as well), except those to and from the vuruz's address, until Restore.
class Cut {
 public:
  Cut(std::string ns, std::string keep) : ns_(std::move(ns)), keep_(std::move(keep)) {}
  ~Cut() { Restore(); }
  bool Start() {
    const std::string nft = "ip netns exec " + ns_ + " nft ";
    on_ = run(nft + "add table inet velto_cut") &&
          run(nft + "'add chain inet velto_cut in { type filter hook input priority 0 ; }'") &&
          run(nft + "'add chain inet velto_cut out { type filter hook output priority 0 ; }'") &&
          run(nft + "add rule inet velto_cut in ip saddr " + keep_ + " accept") &&
          run(nft + "add rule inet velto_cut in iifname eth0 drop") &&
          run(nft + "add rule inet velto_cut out ip daddr " + keep_ + " accept") &&
          run(nft + "add rule inet velto_cut out oifname eth0 drop");
    return on_;
  }
  void Restore() {
    if (on_) run("ip netns exec " + ns_ + " nft delete table inet velto_cut");
    on_ = false;
  }

 private:
  std::string ns_, keep_;
  bool on_ = false;
};

double heard(const PrivateNullSink& speaker, double frequency, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  if (!rec.Start(speaker.Name()).empty()) return -1;
  std::this_thread::sleep_for(length);
  const auto samples = rec.Stop();
  return ToneAmplitude(samples, kRecordRate, {0, double(samples.size()) / kRecordRate}, frequency);
}

bool eventuallyHeard(const PrivateNullSink& speaker, double frequency,
                     std::chrono::seconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline)
    if (heard(speaker, frequency, 250ms) > kHeard) return true;
  return false;
}

bool ringing(const Json& s, const std::string& from) {
  for (const auto& r : s.value("ringing", Json::array()))
    if (r == from) return true;
  return false;
}

std::string status(const Json& s, const std::string& peer) {
  return s.contains("calls") && s["calls"].contains(peer) ? s["calls"][peer].value("status", "")
                                                          : "";
}

class CallRestartEndToEnd : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override { return {"--listen", "0.0.0.0"}; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
    if (std::getenv("VELTO_CALL_RESTART_TEST_NETNS") == nullptr)
      GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
    // scripts/packages.txt installs it: a missing nft is a broken set-up, not a reason to pass.
    if (!haveNft())
      GTEST_FAIL() << "needs nft (Debian's nftables, in scripts/packages.txt) to cut the path";
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
    signal(SIGPIPE, SIG_IGN);
    VuruzTest::SetUp();
    ASSERT_TRUE(net_.Build()) << "could not build the bridge";
  }
  void TearDown() override {
    peers_.clear();
    if (!IsSkipped()) VuruzTest::TearDown();
  }

  std::string url() { return "ws://10.79.0.1:" + std::to_string(server().Port()) + "/ws"; }

  TestPeer& peer(const std::string& name, int host) {
    auto& audio = audio_[name];
    audio = std::make_unique<Audio>();
    EXPECT_TRUE(audio->mic.Loaded() && audio->speaker.Loaded());
    namespaces_[name] = net_.Host(host);
    EXPECT_FALSE(namespaces_[name].empty()) << "no namespace for " << name;
    std::map<std::string, std::string> env;
    env["VELTO_TEST_RECONNECT_MS"] = "300";
    env["PULSE_SOURCE"] = audio->mic.Name() + ".monitor";
    env["PULSE_SINK"] = audio->speaker.Name();
    auto& p = peers_[name];
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
    p->SetLauncher({"/usr/sbin/ip", "netns", "exec", namespaces_[name]});
    EXPECT_EQ(p->Start(), "");
    EXPECT_TRUE(p->Call({{"cmd", "install_windows"}}).value("ok", false));
    EXPECT_TRUE(p->Call({{"cmd", "install_calls"}}).value("ok", false));
    return *p;
  }

  void signUp(TestPeer& p) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(), PasswordOf(name), EmailOf(name));
    if (HasFatalFailure()) return;
    Json in = p.Call(
        {{"cmd", "ui_signin"}, {"user", name}, {"password", PasswordOf(name)}, {"server", url()}},
        40s);
    ASSERT_TRUE(in.value("ok", false)) << in.dump() << p.Log();
    ASSERT_TRUE(p.Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }

  // alice and bob, friends, in a connected call placed by alice, both tones heard.
  std::pair<TestPeer&, TestPeer&> inACall() {
    TestPeer& alice = peer("alice", 11);
    TestPeer& bob = peer("bob", 12);
    signUp(alice);
    signUp(bob);
    alice.Call({{"cmd", "friend_request"}, {"to", "bob"}});
    EXPECT_TRUE(bob.Await([](const Json& s) {
      for (const auto& n : s["pending"])
        if (n == "alice") return true;
      return false;
    }));
    bob.Call({{"cmd", "answer"}, {"from", "alice"}, {"accept", true}});
    for (auto [self, other] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}})
      EXPECT_TRUE(self->Await(
          [](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, other->Name()));
    EXPECT_EQ(aliceVoice_.Start(audio_["alice"]->mic.Name(), kAliceTone), "");
    EXPECT_EQ(bobVoice_.Start(audio_["bob"]->mic.Name(), kBobTone), "");
    alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
    EXPECT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); })) << bob.Log();
    EXPECT_TRUE(bob.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
    for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
      EXPECT_TRUE(self->Await(
          [other](const Json& s) { return status(s, other) == "Connected P2P"; }, "", 30s))
          << self->State().dump() << self->Log();
    EXPECT_TRUE(eventuallyHeard(audio_["bob"]->speaker, kAliceTone)) << "bob does not hear alice";
    EXPECT_TRUE(eventuallyHeard(audio_["alice"]->speaker, kBobTone)) << "alice does not hear bob";
    return {alice, bob};
  }

  struct Audio {
    PrivateNullSink mic, speaker;
  };
  Bridge net_;
  TonePlayer aliceVoice_, bobVoice_;
  std::map<std::string, std::unique_ptr<Audio>> audio_;
  std::map<std::string, std::string> namespaces_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

TEST_F(CallRestartEndToEnd, FiveSecondCutRecoversTheCallWithoutANewRing) {
  auto [alice, bob] = inACall();
  ASSERT_FALSE(HasFailure());

  Cut cut(namespaces_["alice"], "10.79.0.1");
  ASSERT_TRUE(cut.Start()) << "nft refused the cut";
  const auto cutAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      alice.Await([](const Json& s) { return status(s, "bob") == "Reconnecting…"; }, "", 5s))
      << alice.State().dump();
  // Nothing rings on bob's side while the path is gone.
  bool rang = false;
  while (std::chrono::steady_clock::now() - cutAt < 5s) {
    rang = rang || ringing(bob.State(), "alice");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(heard(audio_["bob"]->speaker, kAliceTone, 300ms) < kHeard)
      << "the cut did not cut the voice";
  cut.Restore();
  const auto restoredAt = std::chrono::steady_clock::now();

  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
    EXPECT_TRUE(self->Await([other](const Json& s) { return status(s, other) == "Connected P2P"; },
                            "", 20s))
        << self->State().dump() << self->Log();
  std::printf("[ figure ] both windows connected again %.1f s after the path came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restoredAt).count());
  EXPECT_TRUE(eventuallyHeard(audio_["bob"]->speaker, kAliceTone, 10s))
      << "bob does not hear alice again";
  EXPECT_TRUE(eventuallyHeard(audio_["alice"]->speaker, kBobTone, 10s))
      << "alice does not hear bob again";

  const Json b = bob.State();
  EXPECT_FALSE(rang || ringing(b, "alice")) << "the renewed connection rang";
  EXPECT_EQ(rawOfType(b, "call_offer").size(), 1u) << "a second call was offered";
  EXPECT_FALSE(rawOfType(b, "call_restart").empty()) << "the path came back without a restart";
  EXPECT_TRUE(alice.WaitForLog("[WebRTC] Renewing the connection with bob", 1s)) << alice.Log();
  EXPECT_TRUE(bob.WaitForLog("[WebRTC] alice renews the connection of the call", 1s)) << bob.Log();
  EXPECT_FALSE(rawOfType(alice.State(), "call_answer").empty());
  EXPECT_TRUE(b["calls"]["alice"]["session"].get<bool>());

  // The call still ends as any call does.
  ASSERT_TRUE(alice.Call({{"cmd", "ui_end_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(bob.Await([](const Json& s) { return !s["calls"].contains("alice"); }));
}

TEST_F(CallRestartEndToEnd, ACutPastTheGiveUpTimeEndsTheCallWithTheReason) {
  auto [alice, bob] = inACall();
  ASSERT_FALSE(HasFailure());

  Cut cut(namespaces_["alice"], "10.79.0.1");
  ASSERT_TRUE(cut.Start()) << "nft refused the cut";
  const auto cutAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      alice.Await([](const Json& s) { return status(s, "bob") == "Reconnecting…"; }, "", 5s))
      << alice.State().dump();
  const Json ended =
      alice.WaitState([](const Json& s) { return status(s, "bob").rfind("Call ended", 0) == 0; },
                      "", kGiveUp + kSlack);
  const auto took = std::chrono::steady_clock::now() - cutAt;
  EXPECT_EQ(status(ended, "bob"), "Call ended: the connection to bob was lost")
      << ended.dump() << alice.Log() << bob.Log();
  EXPECT_GE(took, kGiveUp) << "gave up early";
  EXPECT_FALSE(ringing(bob.State(), "alice"));
  // Both windows go: bob hears of it over the vuruz.
  EXPECT_TRUE(alice.Await([](const Json& s) { return !s["calls"].contains("bob"); }, "", 10s));
  EXPECT_TRUE(bob.Await([](const Json& s) { return !s["calls"].contains("alice"); }, "", 15s))
      << bob.State().dump();
}

}  // namespace
}  // namespace velto::testing
