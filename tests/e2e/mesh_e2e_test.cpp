// The peer mesh between real clients (velto-testpeer processes), each in a network namespace of
// its own on one bridge, with no way out of the machine: the local DHT is a node in the test
// process plus the clients themselves. The test runs in a network namespace of its own (see
// CMakeLists.txt), so the bridge and the vuruz's address exist only there. Clients find each
// other only under names derived from the secrets their mesh cards carry, so every scenario lets
// the cards cross the vuruz before stopping it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <atomic>

#include "client_sign_up.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "js_peer.hpp"
#include "mesh/p2p_manager.hpp"
#include "ping_probe.hpp"
#include "protocol/vuruz_message.hpp"
#include "sink_recorder.hpp"
#include "testpeer_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const Json* friendIn(const Json& state, const std::string& name) {
  if (!state.contains("friends")) return nullptr;
  for (const auto& f : state["friends"])
    if (f["name"] == name) return &f;
  return nullptr;
}

bool historyHas(const Json& state, const std::string& text) {
  if (!state.contains("history")) return false;
  for (const auto& h : state["history"])
    if (h.value("text", "") == text) return true;
  return false;
}

// The bridge (10.77.0.1/24 here) and a namespace per client; a client "behind" the relay gets a
// link of its own to this namespace (10.78.n.1/24) and no route anywhere else. Names carry the
// process id, so parallel runs never meet; everything is deleted again, also after a failure.
class MeshNetwork {
 public:
  MeshNetwork() : tag_(std::to_string(getpid() % 1000000)) {}
  ~MeshNetwork() {
    for (const auto& n : namespaces_) run("ip netns del " + n);
    run("ip link del vmb" + tag_);
  }

  bool Build() {
    return run("ip link set lo up") && run("ip link add vmb" + tag_ + " type bridge") &&
           run("ip addr add 10.77.0.1/24 dev vmb" + tag_) && run("ip link set vmb" + tag_ + " up");
  }

  // A namespace on the bridge at 10.77.0.<host>; its name.
  std::string OnBridge(int host) {
    const std::string ns = "vme" + tag_ + "x" + std::to_string(host);
    const std::string link = "vme" + std::to_string(host) + "_" + tag_;
    bool ok = add(ns) && run("ip link add " + link + " type veth peer name eth0 netns " + ns) &&
              run("ip link set " + link + " master vmb" + tag_) &&
              run("ip link set " + link + " up") &&
              run("ip -n " + ns + " addr add 10.77.0." + std::to_string(host) + "/24 dev eth0") &&
              run("ip -n " + ns + " link set eth0 up") &&
              run("ip -n " + ns + " route add 224.0.0.0/4 dev eth0") && waitUp(ns);
    return ok ? ns : "";
  }

  // A namespace that reaches only this one (at 10.78.<net>.1), not the bridge.
  std::string Behind(int net) {
    const std::string ns = "vme" + tag_ + "b" + std::to_string(net);
    const std::string link = "vmb" + std::to_string(net) + "_" + tag_;
    const std::string subnet = "10.78." + std::to_string(net);
    bool ok = add(ns) && run("ip link add " + link + " type veth peer name eth0 netns " + ns) &&
              run("ip addr add " + subnet + ".1/24 dev " + link) &&
              run("ip link set " + link + " up") &&
              run("ip -n " + ns + " addr add " + subnet + ".2/24 dev eth0") &&
              run("ip -n " + ns + " link set eth0 up") && waitUp(ns);
    return ok ? ns : "";
  }

 private:
  bool add(const std::string& ns) {
    if (!run("ip netns add " + ns)) return false;
    namespaces_.push_back(ns);
    return run("ip -n " + ns + " link set lo up");
  }
  // A veth link carries traffic a moment after it is set up.
  static bool waitUp(const std::string& ns) {
    for (int i = 0; i < 300; ++i) {
      if (run("ip -n " + ns + " -o link show dev eth0 | grep -q LOWER_UP")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string tag_;
  std::vector<std::string> namespaces_;
};

// A DHT node of ours in the test's namespace: the bootstrap peer every client is given. It is
// also the stranger who writes forged envelopes to a client.
struct HubNode {
  std::unique_ptr<p2p::P2PManager> mesh;
  std::string bootstrap;  // its multiaddr as the clients dial it

  explicit HubNode(const std::string& via) {
    p2p::P2PManagerOptions options;
    options.bootstrapPeers.clear();
    options.mdns = false;
    options.dhtServerMode = true;
    options.legacySignal = true;
    mesh = p2p::NewP2PManager("mesh-hub", p2p::Ed25519Identity::Generate(), options);
    for (const auto& addr : mesh->ListenAddrs()) {
      auto tcp = addr.Tcp();
      if (tcp && tcp->host == via) bootstrap = addr.WithPeer(mesh->Id()).ToString();
    }
  }
};

class MeshEndToEnd : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override { return {"--listen", "0.0.0.0"}; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // A client that dies mid-test must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    // Only inside a network namespace of the test's own: the bridge must not touch the host.
    if (std::getenv("VELTO_MESH_TEST_NETNS") == nullptr)
      GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
    VuruzTest::SetUp();
    ASSERT_TRUE(net_.Build()) << "could not build the bridge";
    hub_ = std::make_unique<HubNode>("10.77.0.1");
    ASSERT_FALSE(hub_->bootstrap.empty()) << "the hub does not listen on the bridge";
  }

  void TearDown() override {
    peers_.clear();
    hub_.reset();
    if (!IsSkipped()) VuruzTest::TearDown();
  }

  std::string url(const std::string& via = "10.77.0.1") {
    return "ws://" + via + ":" + std::to_string(server().Port()) + "/ws";
  }

  // A client in namespace `ns` whose mesh bootstraps from `bootstrap`; a DHT client unless
  // `dhtServer`.
  TestPeer& peer(const std::string& name, const std::string& ns, const std::string& bootstrap,
                 bool dhtServer = false, std::map<std::string, std::string> env = {}) {
    auto& p = peers_[name];
    env["VELTO_TEST_MESH"] = "1";
    env["VELTO_MESH_BOOTSTRAP"] = bootstrap;
    env["VELTO_TEST_RECONNECT_MS"] = "300000";  // a stopped vuruz stays stopped for the client
    if (dhtServer) env["VELTO_MESH_DHT_SERVER"] = "1";
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
    p->SetLauncher({"/usr/sbin/ip", "netns", "exec", ns});
    EXPECT_EQ(p->Start(), "");
    return *p;
  }

  // Through the sign-in window with `windows` (calls need the main window), else directly.
  void signUp(TestPeer& p, const std::string& via = "10.77.0.1", bool waitAnnounced = true,
              bool windows = false) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(via), PasswordOf(name), EmailOf(name));
    if (HasFatalFailure()) return;
    Json r = p.Call({{"cmd", windows ? "ui_signin" : "signin"},
                     {"user", name},
                     {"password", PasswordOf(name)},
                     {"server", url(via)}},
                    40s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << p.Log();
    if (!waitAnnounced) return;
    ASSERT_TRUE(p.WaitForLog("[P2P] Announced rendezvous ", 20s)) << p.Log();
  }

  void makeFriends(TestPeer& a, TestPeer& b) {
    a.Call({{"cmd", "friend_request"}, {"to", b.Name()}});
    ASSERT_TRUE(b.Await([&](const Json& s) {
      for (const auto& p : s["pending"])
        if (p == a.Name()) return true;
      return false;
    }));
    b.Call({{"cmd", "answer"}, {"from", a.Name()}, {"accept", true}});
    ASSERT_TRUE(a.Await([&](const Json& s) { return friendIn(s, b.Name()) != nullptr; }));
    ASSERT_TRUE(
        a.Await([&](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, b.Name()));
    ASSERT_TRUE(
        b.Await([&](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, a.Name()));
    // Each hands the other its mesh node and rendezvous secret through the vuruz.
    ASSERT_TRUE(a.WaitForLog("[P2P] Mesh card from " + b.Name(), 20s)) << a.Log();
    ASSERT_TRUE(b.WaitForLog("[P2P] Mesh card from " + a.Name(), 20s)) << b.Log();
  }

  static int sendingStatus(const Json& state, const std::string& text) {
    return state.contains("sending") ? state["sending"].value(text, 0) : 0;
  }

  // A "msg" from `sender` to `recipient` as a stranger on the mesh could write it.
  static std::string Forged(const std::string& sender, const std::string& recipient,
                            const std::string& body) {
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Sender = sender;
    m.Recipient = recipient;
    m.Body = body;
    return protocol::EncodeJson(m);
  }

  MeshNetwork net_;
  std::unique_ptr<HubNode> hub_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

// The bridge address of a js node listening on every interface of this namespace.
std::string OnBridgeAddr(const p2p::testing::JsPeer& js) {
  for (const auto& a : js.addrs()) {
    auto addr = p2p::Multiaddr::Parse(a);
    if (auto tcp = addr ? addr->Tcp() : std::nullopt; tcp && tcp->host == "10.77.0.1")
      return addr->Peer() ? a : addr->WithPeer(*p2p::PeerId::Parse(js.id())).ToString();
  }
  return "";
}

TEST_F(MeshEndToEnd, SealedMessageCrossesTheMeshWithTheVuruzStoppedAndForgeriesAreDropped) {
  // The DHT: the hub, a js-libp2p kad-dht node and the two clients.
  p2p::testing::JsPeer js({"--kad", "--listen", "/ip4/0.0.0.0/tcp/0"});
  const std::string jsAddr = OnBridgeAddr(js);
  ASSERT_FALSE(jsAddr.empty()) << "the js node does not listen on the bridge";
  const std::string bootstrap = hub_->bootstrap + "," + jsAddr;
  TestPeer& alice = peer("alice", net_.OnBridge(11), bootstrap);
  TestPeer& bob = peer("bob", net_.OnBridge(12), bootstrap);
  signUp(alice);
  signUp(bob);
  makeFriends(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(alice.State().value("mesh_peer_id", "").empty());
  EXPECT_TRUE(alice.WaitForLog("[P2P] Bootstrap connected to " + js.id(), 1s)) << alice.Log();
  ASSERT_EQ(server().Stop(), 0);

  // A stranger who learned bob's node writes to it as alice, sealed with a key that is not
  // hers, and on the first protocol, which bob does not serve. Neither reaches bob.
  auto bobNode = p2p::PeerId::Parse(bob.State().value("mesh_peer_id", ""));
  ASSERT_TRUE(bobNode);
  auto stranger = e2ee::GenerateKeyPair();
  ASSERT_EQ(stranger.error, "");
  // The frame's form: version 2, the sender's name, then a box (here to and from the stranger).
  auto box = e2ee::Encrypt(p2p::AsBytes(std::string("msg from alice")), stranger.pair.Public,
                           stranger.pair.Private);
  ASSERT_EQ(box.error, "");
  std::string frame = std::string(1, '\x02') + char(5) + "alice";
  frame.append(box.bytes.begin(), box.bytes.end());
  std::string reply = "none";
  try {
    p2p::Bytes r = hub_->mesh->Exchange("anything", *bobNode, p2p::AsBytes(frame));
    reply.assign(r.begin(), r.end());
  } catch (const p2p::P2PError&) {
  }
  EXPECT_TRUE(reply.empty() || reply == "none") << "a forgery was acknowledged";
  EXPECT_THROW(hub_->mesh->SendSignal("bob", p2p::AsBytes(Forged("alice", "bob", "unsealed"))),
               p2p::P2PError);
  // Frames beyond the receive limit are refused whole.
  EXPECT_THROW(hub_->mesh->Exchange("anything", *bobNode,
                                    p2p::AsBytes(std::string(p2p::kSignalFrameLimit + 1, 'x'))),
               p2p::P2PError);

  alice.Call({{"cmd", "send_chat"}, {"to", "bob"}, {"text", "over the mesh"}});
  EXPECT_TRUE(alice.WaitForLog("[P2P] Mesh delivery acknowledged by bob", 20s)) << alice.Log();
  Json s =
      bob.WaitState([](const Json& st) { return historyHas(st, "over the mesh"); }, "alice", 20s);
  EXPECT_TRUE(historyHas(s, "over the mesh")) << s.dump() << bob.Log();
  EXPECT_FALSE(historyHas(s, "unsealed")) << s.dump();
  EXPECT_FALSE(historyHas(s, "sealed forgery")) << s.dump();
  // Bob's sealed acknowledgement names the message's own id: that row is "delivered".
  Json mine = alice.WaitState(
      [](const Json& st) { return sendingStatus(st, "over the mesh") == 4; }, "bob", 5s);
  EXPECT_EQ(sendingStatus(mine, "over the mesh"), 4) << mine.dump();
}

TEST_F(MeshEndToEnd, MessageReachesAClientThatOnlyTheRelayCanReach) {
  // bob's namespace reaches this one only (the vuruz, the hub and the relay, at 10.78.1.1),
  // never alice's; the relay is a js-libp2p node serving circuit relay v2.
  const std::string bobNs = net_.Behind(1);
  ASSERT_FALSE(bobNs.empty());
  const std::string aliceNs = net_.OnBridge(11);
  ASSERT_EQ(PingFrom(aliceNs, "10.78.1.2"), PingOutcome::Unreachable)
      << "alice reaches bob directly";
  p2p::testing::JsPeer relay({"--relay-server", "--listen", "/ip4/0.0.0.0/tcp/0"});
  std::string relayPort;
  for (const auto& a : relay.addrs()) {
    auto addr = p2p::Multiaddr::Parse(a);
    if (auto tcp = addr ? addr->Tcp() : std::nullopt; tcp && tcp->host == "10.77.0.1")
      relayPort = std::to_string(tcp->port);
  }
  ASSERT_FALSE(relayPort.empty()) << "the relay does not listen on the bridge";
  const std::string viaBob = "10.78.1.1";
  std::string hubForBob = hub_->bootstrap;
  hubForBob.replace(hubForBob.find("10.77.0.1"), 9, viaBob);
  const std::string relayForBob = "/ip4/" + viaBob + "/tcp/" + relayPort + "/p2p/" + relay.id();

  TestPeer& alice = peer("alice", aliceNs, hub_->bootstrap);
  TestPeer& bob = peer("bob", bobNs, hubForBob + "," + relayForBob);
  signUp(alice);
  signUp(bob, viaBob);
  makeFriends(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  // Behind private addresses only, bob takes a slot on the relay and advertises it.
  ASSERT_TRUE(bob.WaitForLog("[P2P] Relay reservation on " + relay.id(), 20s)) << bob.Log();
  for (int i = 0; i < 200; ++i) {
    const std::string log = bob.Log();
    const std::string line = "[P2P] Announced rendezvous ";
    const auto first = log.find(line);
    if (first != std::string::npos && log.find(line, first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server().Stop(), 0);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "through the relay"}});
  EXPECT_TRUE(alice.WaitForLog("[P2P] Mesh delivery acknowledged by bob", 20s)) << alice.Log();
  Json s = bob.WaitState([](const Json& st) { return historyHas(st, "through the relay"); },
                         "alice", 20s);
  EXPECT_TRUE(historyHas(s, "through the relay")) << s.dump() << bob.Log();
}

TEST_F(MeshEndToEnd, ClientsOnOneNetworkMeetByMdnsWithoutBootstrapPeers) {
  // With nobody else around, the clients are each other's DHT.
  TestPeer& alice = peer("alice", net_.OnBridge(11), "", true);
  TestPeer& bob = peer("bob", net_.OnBridge(12), "", true);
  signUp(alice, "10.77.0.1", false);
  signUp(bob, "10.77.0.1", false);
  makeFriends(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  // Neither had a DHT node to advertise to at first; each does once the other turns up.
  for (TestPeer* p : {&alice, &bob})
    ASSERT_TRUE(p->WaitForLog("[P2P] Announced rendezvous ", 20s)) << p->Log();
  ASSERT_EQ(server().Stop(), 0);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "found on the local network"}});
  Json s = bob.WaitState(
      [](const Json& st) { return historyHas(st, "found on the local network"); }, "alice", 20s);
  EXPECT_TRUE(historyHas(s, "found on the local network")) << s.dump() << bob.Log();
}

TEST_F(MeshEndToEnd, AnImpostorUnderThePublicNameGetsNothingAndTheMessageIsNotSent) {
  TestPeer& alice = peer("alice", net_.OnBridge(11), hub_->bootstrap);
  TestPeer& bob = peer("bob", net_.OnBridge(12), hub_->bootstrap);
  signUp(alice);
  signUp(bob);
  makeFriends(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  // The hub announces itself as bob under the public name and takes whatever comes.
  std::atomic<int> frames{0}, streams{0};
  hub_->mesh->SetFrameHandler([&](p2p::Bytes, const p2p::PeerId&) {
    ++frames;
    return p2p::Bytes{};
  });
  hub_->mesh->SetStreamHandler([&](p2p::Bytes, const p2p::PeerId&) { ++streams; });
  hub_->mesh->SetRendezvousNames({"velto-user:bob"});
  // Nothing tells a stranger that alice is online or where.
  EXPECT_THROW(hub_->mesh->DiscoverPeer("alice"), p2p::P2PError);

  // bob's machine goes away; the vuruz too.
  ASSERT_EQ(kill(bob.Pid(), SIGKILL), 0);
  ASSERT_EQ(server().Stop(), 0);
  const auto start = std::chrono::steady_clock::now();
  alice.Call({{"cmd", "send_chat"}, {"to", "bob"}, {"text", "anyone there?"}});
  Json s = alice.WaitState([](const Json& st) { return sendingStatus(st, "anyone there?") == 3; },
                           "bob", 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sendingStatus(s, "anyone there?"), 3) << "\"not sent\", with Retry" << alice.Log();
  EXPECT_TRUE(alice.WaitForLog("[P2P] DHT fallback failed", 1s)) << alice.Log();
  EXPECT_LE(took, 45s);
  EXPECT_EQ(frames.load(), 0) << "the impostor got a frame";
  EXPECT_EQ(streams.load(), 0) << "the impostor got an envelope";
}

TEST_F(MeshEndToEnd, CallConnectsOverTheMeshWithTheVuruzStopped) {
  if (!audio::testing::SoundServerReachable())
    GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
  std::map<std::string, std::unique_ptr<audio::testing::PrivateNullSink>> sinks;
  auto caller = [&](const std::string& name, int host) -> TestPeer& {
    auto& sink = sinks[name];
    sink = std::make_unique<audio::testing::PrivateNullSink>();
    EXPECT_TRUE(sink->Loaded());
    TestPeer& p = peer(name, net_.OnBridge(host), hub_->bootstrap, false,
                       {{"PULSE_SOURCE", sink->Name() + ".monitor"}, {"PULSE_SINK", sink->Name()}});
    EXPECT_TRUE(p.Call({{"cmd", "install_windows"}}).value("ok", false));
    EXPECT_TRUE(p.Call({{"cmd", "install_calls"}}).value("ok", false));
    return p;
  };
  TestPeer& alice = caller("alice", 11);
  TestPeer& bob = caller("bob", 12);
  signUp(alice, "10.77.0.1", true, true);
  signUp(bob, "10.77.0.1", true, true);
  makeFriends(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(server().Stop(), 0);

  auto status = [](const Json& s, const std::string& peer) -> std::string {
    return s["calls"].contains(peer) ? s["calls"][peer].value("status", "") : "";
  };
  auto ringing = [](const Json& s, const std::string& from) {
    for (const auto& r : s.value("ringing", Json::array()))
      if (r == from) return true;
    return false;
  };
  // Offer, answer and every candidate cross the mesh sealed, each acknowledged.
  alice.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
  ASSERT_TRUE(bob.Await([&](const Json& s) { return ringing(s, "alice"); }, "", 30s))
      << alice.Log() << bob.Log();
  ASSERT_TRUE(bob.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
  for (auto [self, other] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}})
    ASSERT_TRUE(
        self->Await([&](const Json& s) { return status(s, other) == "Connected P2P"; }, "", 30s))
        << self->State().dump() << self->Log();
  EXPECT_TRUE(alice.WaitForLog("[P2P] Mesh delivery acknowledged by bob", 1s));

  ASSERT_TRUE(alice.Call({{"cmd", "ui_end_call"}, {"peer", "bob"}}).value("ok", false));
  EXPECT_TRUE(bob.Await([&](const Json& s) { return !s["calls"].contains("alice"); }, "", 30s))
      << "the hang-up crossed the mesh too" << bob.Log();
}

}  // namespace
}  // namespace velto::testing
