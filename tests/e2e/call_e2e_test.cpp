// Calls between two real clients (velto-testpeer with the call windows) through a real vuruz,
// on one PulseAudio: each peer records its own null sink's monitor as microphone and plays to a
// speaker sink of its own.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "befriend.hpp"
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
// Played at half of full scale; a loaded machine may break the voice up, but it stays far above
// what a muted side leaves (below 0.02).
constexpr double kHeard = 0.08;

struct Audio {
  PrivateNullSink mic, speaker;
};

// The tone's strength on a speaker over a short stretch.
double heard(const PrivateNullSink& speaker, double frequency, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  if (!rec.Start(speaker.Name()).empty()) return -1;
  std::this_thread::sleep_for(length);
  const auto samples = rec.Stop();
  return ToneAmplitude(samples, kRecordRate, {0, double(samples.size()) / kRecordRate}, frequency);
}

bool eventuallyHeard(const PrivateNullSink& speaker, double frequency) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline)
    if (heard(speaker, frequency, 250ms) > kHeard) return true;
  return false;
}

class CallEndToEnd : public VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
  }
  void TearDown() override {
    peers_.clear();
    VuruzTest::TearDown();
  }

  std::string url() { return "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws"; }

  TestPeer& peer(const std::string& name, std::map<std::string, std::string> env = {}) {
    auto& audio = audio_[name];
    audio = std::make_unique<Audio>();
    EXPECT_TRUE(audio->mic.Loaded() && audio->speaker.Loaded());
    env["VELTO_TEST_RECONNECT_MS"] = "300";
    env["PULSE_SOURCE"] = audio->mic.Name() + ".monitor";
    env["PULSE_SINK"] = audio->speaker.Name();
    auto& p = peers_[name];
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
    EXPECT_EQ(p->Start(), "");
    EXPECT_TRUE(p->Call({{"cmd", "install_windows"}}).value("ok", false));
    EXPECT_TRUE(p->Call({{"cmd", "install_calls"}}).value("ok", false));
    return *p;
  }

  // Registers and verifies through the client, then signs in through the sign-in window, so the
  // main window exists (an offer before it is ignored).
  void signUp(TestPeer& p) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(), PasswordOf(name), EmailOf(name));
    if (::testing::Test::HasFatalFailure()) return;
    Json in = p.Call(
        {{"cmd", "ui_signin"}, {"user", name}, {"password", PasswordOf(name)}, {"server", url()}},
        40s);
    ASSERT_TRUE(in.value("ok", false)) << in.dump() << p.Log();
    ASSERT_TRUE(p.Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }

  std::pair<TestPeer&, TestPeer&> friends(std::map<std::string, std::string> env = {}) {
    TestPeer& alice = peer("alice", env);
    TestPeer& bob = peer("bob", env);
    signUp(alice);
    signUp(bob);
    Befriend(alice, bob);
    return {alice, bob};
  }

  static bool ringing(const Json& s, const std::string& from) {
    for (const auto& r : s.value("ringing", Json::array()))
      if (r == from) return true;
    return false;
  }
  static std::string status(const Json& s, const std::string& peer) {
    return s["calls"].contains(peer) ? s["calls"][peer].value("status", "") : "";
  }
  static bool noCall(const Json& s, const std::string& peer) {
    return !s["calls"].contains(peer) && !ringing(s, peer);
  }
  // The lines the calls left in the conversation's stored history (the state of peer's chat).
  static std::vector<std::string> callLines(const Json& s) {
    std::vector<std::string> out;
    for (const auto& h : s.value("history", Json::array()))
      if (h.value("author", "") == "system") out.push_back(h.value("text", ""));
    return out;
  }

  // Alice calls, bob's incoming window rings, bob answers, both show "Connected P2P".
  void connect(TestPeer& alice, TestPeer& bob) {
    alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
    ASSERT_TRUE(alice.Await([](const Json& s) { return status(s, "bob") == "Calling..."; }));
    ASSERT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); })) << bob.Log();
    ASSERT_TRUE(bob.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
    for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
      ASSERT_TRUE(self->Await([other](const Json& s) {
        return status(s, other) == "Connected P2P";
      })) << self->State().dump()
          << self->Log();
  }

  std::map<std::string, std::unique_ptr<Audio>> audio_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

TEST_F(CallEndToEnd, CallConnectsVoiceCrossesBothWaysMuteSilencesAndHangUpEndsBoth) {
  auto [alice, bob] = friends();
  TonePlayer aliceVoice, bobVoice;
  ASSERT_EQ(aliceVoice.Start(audio_["alice"]->mic.Name(), kAliceTone), "");
  ASSERT_EQ(bobVoice.Start(audio_["bob"]->mic.Name(), kBobTone), "");
  connect(alice, bob);
  Json s = bob.State();
  EXPECT_EQ(s["calls"]["alice"]["title"], "Call: alice");
  EXPECT_TRUE(s["calls"]["alice"]["session"].get<bool>());
  EXPECT_FALSE(ringing(s, "alice")) << "the incoming-call window stays after answering";

  EXPECT_TRUE(eventuallyHeard(audio_["bob"]->speaker, kAliceTone)) << "bob does not hear alice";
  EXPECT_TRUE(eventuallyHeard(audio_["alice"]->speaker, kBobTone)) << "alice does not hear bob";
  ASSERT_TRUE(bob.Await([](const Json& s) { return !s["calls"]["alice"]["duration"].empty(); }));

  ASSERT_TRUE(alice.Call({{"cmd", "ui_mute"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_EQ(alice.State()["calls"]["bob"]["mute"], "Unmute");
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(heard(audio_["bob"]->speaker, kAliceTone, 500ms), 0.02) << "alice heard while muted";
  EXPECT_GT(heard(audio_["alice"]->speaker, kBobTone, 500ms), kHeard) << "bob silenced by alice";

  // What the server carried: descriptions and candidates sealed for the peer.
  const Json aliceSaw = alice.State();
  const auto answers = rawOfType(aliceSaw, "call_answer");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].SDP.rfind("E2EE:", 0), 0u) << answers[0].SDP;
  const auto candidates = rawOfType(aliceSaw, "ice_candidate");
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_EQ(c.Candidate.rfind("E2EE:", 0), 0u) << c.Candidate;

  // A voice call: neither camera ran.
  EXPECT_FALSE(alice.State()["calls"]["bob"]["camera"].get<bool>());
  EXPECT_EQ(bob.State()["calls"]["alice"]["video"], "Start Video");
  EXPECT_FALSE(bob.State()["calls"]["alice"]["camera"].get<bool>());

  ASSERT_TRUE(alice.Call({{"cmd", "ui_end_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(alice.Await([](const Json& s) { return noCall(s, "bob"); }));
  EXPECT_TRUE(bob.Await([](const Json& s) { return noCall(s, "alice"); })) << bob.State().dump();
  EXPECT_TRUE(bob.Await([](const Json& s) { return !s["calls"].contains("alice"); }));
  // One hang-up each way at most: the callee does not answer a "call_end" with another.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rawOfType(bob.State(), "call_end").size(), 1u);
  EXPECT_TRUE(rawOfType(alice.State(), "call_end").empty());
  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
    const auto lines = callLines(self->State(other));
    ASSERT_EQ(lines.size(), 1u) << self->Name();
    EXPECT_EQ(lines[0].rfind("Call, 0:", 0), 0u) << lines[0];
  }
}

TEST_F(CallEndToEnd, RejectionHangUpByTheCalleeAndGivingUpWhileRingingEndBothSides) {
  auto [alice, bob] = friends();
  // Bob declines: alice's window goes.
  alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  ASSERT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); }));
  ASSERT_TRUE(bob.Call({{"cmd", "ui_reject_call"}, {"from", "alice"}}).value("ok", false));
  EXPECT_TRUE(alice.Await([](const Json& s) {
    return status(s, "bob") == "bob declined the call";
  })) << alice.State().dump();
  EXPECT_TRUE(alice.Await([](const Json& s) { return noCall(s, "bob"); }));
  EXPECT_TRUE(bob.Await([](const Json& s) { return noCall(s, "alice"); }));

  // Alice gives up while bob is still rung: bob's incoming-call window goes too.
  alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  ASSERT_TRUE(bob.Await([](const Json& s) { return ringing(s, "alice"); }));
  ASSERT_TRUE(alice.Await([](const Json& s) { return s["calls"].contains("bob"); }));
  ASSERT_TRUE(alice.Call({{"cmd", "ui_close_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(bob.Await([](const Json& s) { return noCall(s, "alice"); })) << bob.State().dump();
  EXPECT_EQ(callLines(bob.State("alice")),
            (std::vector<std::string>{"Declined", "Missed call from alice"}));

  // Bob hangs up a connected call: both end.
  connect(alice, bob);
  ASSERT_TRUE(bob.Call({{"cmd", "ui_end_call"}, {"peer", "alice"}}).value("ok", false));
  EXPECT_TRUE(alice.Await([](const Json& s) { return noCall(s, "bob"); }));
  EXPECT_TRUE(bob.Await([](const Json& s) { return noCall(s, "alice"); }));
}

// One call at a time: a second caller is declined and the call in progress goes on. A peer that
// vanishes without hanging up ends the call once its audio has been missing for the time-out.
TEST_F(CallEndToEnd, SecondCallerIsDeclinedAndAVanishedPeerEndsTheCall) {
  const std::map<std::string, std::string> env{{"VELTO_TEST_MEDIA_TIMEOUT_MS", "2000"}};
  auto [alice, bob] = friends(env);
  TestPeer& carol = peer("carol", env);
  signUp(carol);
  Befriend(carol, bob);
  connect(alice, bob);

  carol.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  EXPECT_TRUE(carol.Await([](const Json& s) {
    return !rawOfType(s, "call_reject").empty() && !s["calls"].contains("bob");
  })) << carol.State().dump();
  Json b = bob.State();
  EXPECT_FALSE(ringing(b, "carol"));
  EXPECT_EQ(status(b, "alice"), "Connected P2P");
  EXPECT_TRUE(b["calls"]["alice"]["session"].get<bool>());

  bob.Kill();  // gone without a "call_end"
  Json ended = alice.WaitState(
      [](const Json& s) { return status(s, "bob").rfind("Call ended", 0) == 0; }, "", 10s);
  EXPECT_EQ(status(ended, "bob"), "Call ended: no audio from bob for 2 s") << ended.dump();
  EXPECT_TRUE(alice.Await([](const Json& s) {
    return !s["calls"].contains("bob") || !s["calls"]["bob"]["session"].get<bool>();
  }));
  EXPECT_TRUE(alice.Await([](const Json& s) { return !s["calls"].contains("bob"); }, "", 10s));
}

// What the server refuses shows in the call window, which then goes: a stranger, a friend who is
// offline.
TEST_F(CallEndToEnd, ServerRefusalsShowInTheCallWindowWhichThenCloses) {
  auto [alice, bob] = friends();
  bob.Kill();
  struct Case {
    const char* peer;
    const char* error;
  };
  for (const Case& c :
       {Case{"mallory", "Only contacts can be called"}, Case{"bob", "bob is offline"}}) {
    SCOPED_TRACE(c.peer);
    alice.Call({{"cmd", "ui_call"}, {"peer", c.peer}});
    const std::string peer = c.peer, error = c.error;
    EXPECT_TRUE(alice.Await([&](const Json& s) { return status(s, peer) == error; }, "", 10s))
        << alice.State().dump();
    EXPECT_TRUE(alice.Await([&](const Json& s) { return !s["calls"].contains(peer); }));
    EXPECT_EQ(callLines(alice.State(peer)), std::vector<std::string>{"Call failed: " + error});
  }
}

// The echo service records the microphone and plays it back, as long as it was recorded.
TEST_F(CallEndToEnd, EchoTestPlaysBackWhatTheMicrophoneRecorded) {
  constexpr double kVoice = 1300;  // away from the cues' pitches
  TestPeer& alice = peer(
      "alice", {{"VELTO_TEST_ECHO_GREETING_MS", "300"}, {"VELTO_TEST_ECHO_RECORD_MS", "1500"}});
  signUp(alice);
  TonePlayer voice;
  ASSERT_EQ(voice.Start(audio_["alice"]->mic.Name(), kVoice), "");
  MonitorRecorder speaker;
  ASSERT_EQ(speaker.Start(audio_["alice"]->speaker.Name()), "");
  alice.Call({{"cmd", "ui_echo"}});
  EXPECT_TRUE(
      alice.Await([](const Json& s) { return s["echo_status"] == "Recording: 10s remaining..."; }));
  ASSERT_TRUE(alice.Await(
      [](const Json& s) { return s["echo_status"] == "Playing back your message..."; }));
  voice.Stop();
  ASSERT_TRUE(alice.Await([](const Json& s) { return s["echo_status"] == ""; }));
  const auto samples = speaker.Stop();
  // How long the voice sounds on the speaker, in 50 ms windows.
  int windows = 0;
  const double step = 0.05;
  for (double t = 0; t + step <= double(samples.size()) / kRecordRate; t += step)
    if (ToneAmplitude(samples, kRecordRate, {t, step}, kVoice) > 0.2) ++windows;
  EXPECT_NEAR(windows * step, 1.5, 0.35) << "played back for " << windows * step << " s";
}

}  // namespace
}  // namespace velto::testing
