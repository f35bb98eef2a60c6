// The JSON forms of descriptions and candidates, the mid mapping and the ICE server lists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "media/webrtc/ice_servers.hpp"
#include "media/webrtc/signalling_json.hpp"

using namespace velto::webrtc;
using velto::protocol::TurnConfig;

namespace {

const char* const kSdp =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:sess\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:audio0\r\na=ice-ufrag:abcd\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data2\r\n";

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

TEST(SignallingJson, DescriptionRoundTripsAndRefusesWhatIsNotOne) {
  SessionDescription out;
  EXPECT_EQ(ParseDescription(DescriptionToJson({"offer", kSdp}), "offer", out), "");
  EXPECT_EQ(out.sdp, kSdp);
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"sdp":"v=0"})", "no type"},
      {R"({"type":"offer","sdp":5})", "no sdp"},
      {R"({"type":"answer","sdp":"v=0\r\nm=audio 9 X 0\r\n"})", "of type offer"},
      {R"({"type":"offer","sdp":"v=0\r\ns=-\r\n"})", "holds no media"},
      {R"({"type":"offer","sdp":"garbage m=audio"})", "holds no media"},
  };
  for (const Case& c : cases) {
    SessionDescription d;
    EXPECT_NE(ParseDescription(c.json, "offer", d).find(c.expected), std::string::npos) << c.json;
  }
}

TEST(SignallingJson, CandidateFormsAndTheirErrors) {
  IceCandidate c{"candidate:1 1 UDP 2015363327 127.0.0.1 41827 typ host", "audio0", 0, "abcd"};
  IceCandidate back;
  ASSERT_EQ(ParseCandidate(CandidateToJson(c), back), "");
  EXPECT_EQ(back.candidate, c.candidate);
  EXPECT_EQ(back.sdpMid, c.sdpMid);
  EXPECT_EQ(back.sdpMLineIndex, c.sdpMLineIndex);
  EXPECT_EQ(back.usernameFragment, c.usernameFragment);

  // The browser form with nulls is read too.
  ASSERT_EQ(ParseCandidate(R"({"candidate":"candidate:x","sdpMid":"data2","sdpMLineIndex":null,
      "usernameFragment":null})",
                           back),
            "");
  EXPECT_FALSE(back.sdpMLineIndex);
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {"nope", "not a JSON object"},
      {R"({"sdpMid":"0"})", "has no candidate"},
      {R"({"candidate":"a=candidate:1","sdpMid":"0"})", "does not start with"},
      {R"({"candidate":"candidate:1\r\na=evil","sdpMid":"0"})", "line break"},
      {R"({"candidate":"candidate:1"})", "neither sdpMid nor sdpMLineIndex"},
      {R"({"candidate":"candidate:1","sdpMLineIndex":-1})", "neither"},
      {R"({"candidate":"candidate:1","sdpMLineIndex":70000})", "out of range"},
  };
  for (const Case& k : cases) {
    IceCandidate d;
    EXPECT_NE(ParseCandidate(k.json, d).find(k.expected), std::string::npos) << k.json;
  }
}

TEST(SignallingJson, MidsAndUserFragmentsPerSection) {
  const auto sections = MediaSections(kSdp);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].kind, "audio");
  EXPECT_EQ(sections[0].mid, "audio0");
  EXPECT_EQ(sections[0].ufrag, "abcd");
  EXPECT_EQ(sections[1].ufrag, "sess");  // the session's fragment where the section has none
  EXPECT_EQ(sections[2].kind, "application");

  struct Case {
    std::optional<std::string> mid;
    std::optional<int> index;
    int expected;
  };
  const Case cases[] = {
      {"video1", std::nullopt, 1},
      {std::nullopt, 2, 2},
      {"data2", 0, 2},  // the mid wins
      {"nope", 1, 1},
      {"nope", 7, -1},
      {std::nullopt, 3, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MLineIndexFor({"candidate:1", c.mid, c.index, {}}, sections), c.expected);
}

TEST(IceServers, TurnEntryComesFromTheSignInThenTheEnvironmentThenTheBuiltInRelay) {
  Env url("DAVEVI_TURN_URL", nullptr);
  BuiltInRelays relays;
  relays.turnHost = "relay.example";
  relays.turnUsername = relays.turnPassword = "abcdefghijklmnop";

  // The sign-in's relay over UDP and TCP; a "turns:" URL or one naming its transport as given.
  auto list = iceServers(TurnConfig{"turn:t.example:3478", "u", "p"}, relays);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:" + relays.stunHost + ":19302"});
  EXPECT_EQ(list[1],
            (IceServer{{"turn:t.example:3478", "turn:t.example:3478?transport=tcp"}, "u", "p"}));
  EXPECT_EQ(iceServers(TurnConfig{"turns:t.example:5349", "u", "p"}, relays)[1].urls,
            std::vector<std::string>{"turns:t.example:5349"});
  EXPECT_EQ(iceServers(TurnConfig{"turn:t.example:3478?transport=udp", "u", "p"}, relays)[1].urls,
            std::vector<std::string>{"turn:t.example:3478?transport=udp"});

  list = iceServers(TurnConfig{"", "u", "p"}, relays);  // no URL: not used
  EXPECT_EQ(list[1], (IceServer{{"turn:relay.example:80", "turn:relay.example:443",
                                 "turn:relay.example:443?transport=tcp"},
                                "abcdefghijklmnop",
                                "abcdefghijklmnop"}));

  Env env("DAVEVI_TURN_URL", " turn:a.example:3478 ,turn:b.example:443?transport=tcp  ");
  Env user("DAVEVI_TURN_USER", "eve");
  Env pass("DAVEVI_TURN_PASS", nullptr);
  list = iceServers(TurnConfig{"", "u", "p"}, relays);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1],
            (IceServer{{"turn:a.example:3478", "turn:b.example:443?transport=tcp"}, "eve", ""}));
  list = iceServers(TurnConfig{"turn:t.example", "u", "p"}, relays);  // sign-in still wins
  EXPECT_EQ(list[1].urls,
            (std::vector<std::string>{"turn:t.example", "turn:t.example?transport=tcp"}));
}

// The call windows pass STUN servers of their own; the session must still offer the relay.
TEST(IceServers, ASessionAlwaysOffersTheRelay) {
  const std::vector<IceServer> defaults = iceServers(TurnConfig{"turn:t.example:3478", "u", "p"});
  const IceServer stun{{"stun:s.example:19302"}, {}, {}};
  const IceServer ownTurn{{"turns:own.example:443"}, "me", "pw"};
  struct Case {
    const char* what;
    std::vector<IceServer> perCall;
    std::vector<IceServer> expected;
  };
  const Case cases[] = {
      {"none given: the defaults", {}, defaults},
      {"STUN only: the default relay added", {stun, stun}, {stun, stun, defaults[1]}},
      {"its own relay: as given", {stun, ownTurn}, {stun, ownTurn}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SessionIceServers(c.perCall, defaults), c.expected) << c.what;
  EXPECT_TRUE(IsTurnUrl(" turns:x:1"));
  EXPECT_FALSE(IsTurnUrl("stun:turn.example:3478"));
}

TEST(IceServers, UrlsAreConvertedToTheStacksForm) {
  EXPECT_EQ(StunUrlForStack("stun:stun.example:19302"), "stun://stun.example:19302");
  EXPECT_EQ(StunUrlForStack("stun://stun.example:19302"), "stun://stun.example:19302");
  EXPECT_EQ(StunUrlForStack("turn:x:1"), "");
  EXPECT_EQ(StunUrlForStack("nonsense"), "");
  // REST credentials carry ':' and base64 '/', '+', '='; they must survive the user-info form.
  EXPECT_EQ(TurnUrlForStack("turn:relay:3478?transport=tcp", "1700000000:alice", "a/b+c="),
            "turn://1700000000%3Aalice:a%2Fb%2Bc%3D@relay:3478?transport=tcp");
  EXPECT_EQ(TurnUrlForStack("turns:relay:443", "u", "p"), "turns://u:p@relay:443");
  EXPECT_EQ(TurnUrlForStack("stun:relay:443", "u", "p"), "");
}
