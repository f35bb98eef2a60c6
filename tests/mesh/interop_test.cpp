// Our node against a real js-libp2p node, in both directions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "js_peer.hpp"
#include "mesh/identify_service.hpp"
#include "mesh/ping_service.hpp"
#include "mesh/signal_protocol.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

// An upper bound for a signal to arrive. WaitEvent returns as soon as the event is there, so a
// passing run does not spend it.
constexpr auto kWait = std::chrono::seconds(20);
// Both sides compare this text byte for byte. It is JSON inside a JSON command, so its quotes must
// survive being escaped and read back.
const std::string kEnvelope =
    R"({"type":"msg","sender":"alice","recipient":"bob","body":"sealed:AAAA"})";

// Dereferences the parse result unchecked, so an id our parser refuses breaks the test here.
PeerId JsId(const JsPeer& js) {
  return *PeerId::Parse(js.id());
}

TEST(MeshInterop, OurNodeDialsJsAndBothSendAnEnvelope) {
  TestNode ours;
  JsPeer js;
  // The address js reports ends in /p2p/ and its id, so the dial names the peer it expects as well
  // as where to find it.
  auto conn = ours.Run(ours.host().Dial(*Multiaddr::Parse(js.addrs().at(0))));
  EXPECT_EQ(conn->remotePeer.ToString(), js.id());

  // SendSignal is given an id and no address, so the dial above has to come first.
  ours.Run(SendSignal(ours.host(), JsId(js), AsBytes(kEnvelope)));
  auto got = js.WaitEvent("signal", kWait);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["text"], kEnvelope);
  EXPECT_EQ(got["from"], ours.host().Id().ToString());

  // The js side writes back on a stream of its own over the connection we opened.
  auto reply =
      js.Command({{"cmd", "signal"}, {"peer", ours.host().Id().ToString()}, {"text", kEnvelope}});
  // On a timeout Command returns ok=false with an error text, so the dump tells a slow peer from a
  // refused command.
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  auto received = ours.NextSignal(kWait);
  ASSERT_TRUE(received);
  EXPECT_EQ(AsString(received->message), kEnvelope);
  EXPECT_EQ(received->from.ToString(), js.id());
}

TEST(MeshInterop, JsDialsOurNodeAndBothSendAnEnvelope) {
  // Nothing here dials js: it gets our address in the command, and our answer has to find its way
  // by peer id.
  TestNode ours;
  JsPeer js;
  auto reply =
      js.Command({{"cmd", "signal"}, {"peer", ours.Addr().ToString()}, {"text", kEnvelope}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  auto received = ours.NextSignal(kWait);
  ASSERT_TRUE(received);
  EXPECT_EQ(AsString(received->message), kEnvelope);

  ours.Run(SendSignal(ours.host(), JsId(js), AsBytes(kEnvelope)));
  auto got = js.WaitEvent("signal", kWait);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["text"], kEnvelope);
  // The envelope went over the connection js opened, not a new one of ours.
  ASSERT_EQ(ours.Run(ours.host().Connect(JsId(js)))->outbound, false);
}

TEST(MeshInterop, IdentifyAndPingWorkBothWays) {
  TestNode ours;
  JsPeer js;
  auto conn = ours.Run(ours.host().Dial(*Multiaddr::Parse(js.addrs().at(0))));

  // Both pings name the other side by id alone and rely on the connection dialled above.
  auto rtt = ours.Run(PingPeer(ours.host(), JsId(js)));
  EXPECT_GT(rtt.count(), 0);
  auto jsPing = js.Command({{"cmd", "ping"}, {"peer", ours.host().Id().ToString()}});
  ASSERT_TRUE(jsPing["ok"]) << jsPing.dump();

  // What js learnt about us through identify.
  auto ident = js.Command({{"cmd", "identify"}, {"peer", ours.host().Id().ToString()}});
  ASSERT_TRUE(ident["ok"]) << ident.dump();
  EXPECT_EQ(ident["agent"], ours.host().options().agentVersion);
  auto protocols = ident["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), kSignalProtocol), protocols.end());
  EXPECT_EQ(ident["addrs"].at(0).get<std::string>(), ours.host().ListenAddrs().at(0).ToString());

  // What we learnt about js.
  for (int i = 0; i < 100 && !ours.io().Call([&] { return conn->identified.has_value(); }); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Identify finishes some time after Dial returns. The loop above polls for up to 100 x 20 ms,
  // about 2 seconds, and if that runs out the value is still empty and the assertion below stops
  // the test.
  auto identified = ours.io().Call([&] { return conn->identified; });
  ASSERT_TRUE(identified);
  EXPECT_NE(identified->agentVersion.find("js-libp2p"), std::string::npos);
  // The listen addresses in identify carry no peer id, while those js reports end in /p2p/ and the
  // id, so the suffix is added before comparing.
  EXPECT_EQ(identified->ParsedListenAddrs().at(0).ToString() + "/p2p/" + js.id(), js.addrs().at(0));
}

TEST(MeshInterop, FiveMegabytesCrossInBothDirections) {
  TestNode ours;
  JsPeer js;
  // 5,242,880 bytes. A yamux stream starts with a 256 KiB window, so this is twenty windows' worth
  // and arrives only if both sides keep sending window updates.
  const std::size_t size = 5 * 1024 * 1024;
  Bytes data = Pattern(size);
  ours.Run(ours.host().Dial(*Multiaddr::Parse(js.addrs().at(0))));

  auto reply = nlohmann::json::parse(ours.Run(SendToSink(ours.host(), JsId(js), data)));
  EXPECT_EQ(reply["size"], size);
  EXPECT_EQ(reply["sha256"], Sha256Hex(data));

  // Only the size is sent: js makes its own bytes, and the hash matches because its pattern is the
  // same as Pattern(size).
  auto back = js.Command({{"cmd", "sink"}, {"peer", ours.host().Id().ToString()}, {"size", size}},
                         std::chrono::seconds(60));
  ASSERT_TRUE(back["ok"]) << back.dump();
  EXPECT_EQ(back["result"]["size"], size);
  EXPECT_EQ(back["result"]["sha256"], Sha256Hex(data));
}

// A js node whose identity key is not Ed25519 proves it with a signature our Noise layer
// checks through OpenSSL.
class MeshInteropKeyTypes : public ::testing::TestWithParam<const char*> {};

TEST_P(MeshInteropKeyTypes, JsNodeWithThisKeyIsAccepted) {
  TestNode ours;
  JsPeer js({"--key", GetParam()});
  auto reply =
      js.Command({{"cmd", "signal"}, {"peer", ours.Addr().ToString()}, {"text", kEnvelope}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  auto received = ours.NextSignal(kWait);
  ASSERT_TRUE(received);
  // The sender's id is derived from its public key, so equality shows that both sides encode this
  // key type alike.
  EXPECT_EQ(received->from.ToString(), js.id());
  // There is no expectation on the result: the step passes if the dial returns without throwing.
  ours.Run(ours.host().Dial(*Multiaddr::Parse(js.addrs().at(0))));
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, MeshInteropKeyTypes,
                         ::testing::Values("ed25519", "rsa", "secp256k1"));

}  // namespace
}  // namespace velto::p2p::testing
