// The peer mesh between real clients (velto-testpeer processes), each in a network namespace of
// its own on one bridge, with no way out of the machine: the local DHT is a node in the test
// process plus the clients themselves. The test runs in a network namespace of its own (see
// CMakeLists.txt), so the bridge and the vuruz's address exist only there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "chat/p2p/p2p_manager.hpp"
#include "client_sign_up.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "js_peer.hpp"
#include "protocol/vuruz_message.hpp"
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

  static bool Reaches(const std::string& ns, const std::string& ip) {
    return run("ip netns exec " + ns + " ping -c1 -W1 " + ip);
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
                 bool dhtServer = false) {
    auto& p = peers_[name];
    std::map<std::string, std::string> env{
        {"VELTO_TEST_MESH", "1"},
        {"VELTO_MESH_BOOTSTRAP", bootstrap},
        {"VELTO_TEST_RECONNECT_MS", "300000"},  // a stopped vuruz stays stopped for the client
    };
    if (dhtServer) env["VELTO_MESH_DHT_SERVER"] = "1";
    p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
    p->SetLauncher({"/usr/sbin/ip", "netns", "exec", ns});
    EXPECT_EQ(p->Start(), "");
    return *p;
  }

  void signUp(TestPeer& p, const std::string& via = "10.77.0.1", bool waitAnnounced = true) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(via), PasswordOf(name), EmailOf(name));
    if (HasFatalFailure()) return;
    Json r = p.Call(
        {{"cmd", "signin"}, {"user", name}, {"password", PasswordOf(name)}, {"server", url(via)}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << p.Log();
    if (!waitAnnounced) return;
    ASSERT_TRUE(p.WaitForLog("[P2P] Announced velto-user:" + name + " to the mesh", 20s))
        << p.Log();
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

  // A stranger writes to bob as alice: in the clear, and sealed with a key that is not hers.
  // Both arrive (bob's node takes the stream) and neither reaches bob's conversation.
  hub_->mesh->SendSignal("bob", p2p::AsBytes(Forged("alice", "bob", "unsealed forgery")));
  auto stranger = e2ee::GenerateKeyPair();
  ASSERT_EQ(stranger.error, "");
  auto sealed = e2ee::SealText("sealed forgery", stranger.pair.Public, stranger.pair.Private);
  ASSERT_EQ(sealed.error, "");
  hub_->mesh->SendSignal("bob", p2p::AsBytes(Forged("alice", "bob", sealed.text)));
  // Envelopes beyond the receive limit are refused whole.
  std::string big = Forged("alice", "bob", std::string(p2p::kSignalFrameLimit, 'x'));
  EXPECT_THROW(hub_->mesh->SendSignal("bob", p2p::AsBytes(big)), p2p::P2PError);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "over the mesh"}});
  EXPECT_TRUE(alice.WaitForLog("[P2P] DHT fallback success for bob", 20s)) << alice.Log();
  Json s =
      bob.WaitState([](const Json& st) { return historyHas(st, "over the mesh"); }, "alice", 20s);
  EXPECT_TRUE(historyHas(s, "over the mesh")) << s.dump() << bob.Log();
  EXPECT_FALSE(historyHas(s, "unsealed forgery")) << s.dump();
  EXPECT_FALSE(historyHas(s, "sealed forgery")) << s.dump();
}

TEST_F(MeshEndToEnd, MessageReachesAClientThatOnlyTheRelayCanReach) {
  // bob's namespace reaches this one only (the vuruz, the hub and the relay, at 10.78.1.1),
  // never alice's; the relay is a js-libp2p node serving circuit relay v2.
  const std::string bobNs = net_.Behind(1);
  ASSERT_FALSE(bobNs.empty());
  const std::string aliceNs = net_.OnBridge(11);
  ASSERT_FALSE(MeshNetwork::Reaches(aliceNs, "10.78.1.2")) << "alice reaches bob directly";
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
    const std::string line = "[P2P] Announced velto-user:bob to the mesh";
    const auto first = log.find(line);
    if (first != std::string::npos && log.find(line, first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server().Stop(), 0);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "through the relay"}});
  EXPECT_TRUE(alice.WaitForLog("[P2P] DHT fallback success for bob", 20s)) << alice.Log();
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
    ASSERT_TRUE(p->WaitForLog("[P2P] Announced velto-user:" + p->Name() + " to the mesh", 20s))
        << p->Log();
  ASSERT_EQ(server().Stop(), 0);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "found on the local network"}});
  Json s = bob.WaitState(
      [](const Json& st) { return historyHas(st, "found on the local network"); }, "alice", 20s);
  EXPECT_TRUE(historyHas(s, "found on the local network")) << s.dump() << bob.Log();
}

TEST_F(MeshEndToEnd, UserWhoNeverSignedInIsNotFoundAfterTheLookupTimeOut) {
  // carol serves the DHT, so alice's lookup asks her too.
  TestPeer& carol = peer("carol", net_.OnBridge(13), hub_->bootstrap, true);
  signUp(carol);
  TestPeer& alice = peer("alice", net_.OnBridge(11), hub_->bootstrap);
  signUp(alice);
  ASSERT_FALSE(HasFatalFailure());
  // carol's node goes quiet with its connections open, as a frozen machine's would: the lookup
  // keeps waiting for its answer and gives up at the time-out.
  ASSERT_EQ(kill(carol.Pid(), SIGSTOP), 0);
  ASSERT_EQ(server().Stop(), 0);
  const auto start = std::chrono::steady_clock::now();
  alice.Call({{"cmd", "send"}, {"to", "nobody"}, {"text", "anyone there?"}});
  const bool failed =
      alice.WaitForLog("[P2P] DHT fallback failed: peer not found for user nobody", 25s);
  const auto took = std::chrono::steady_clock::now() - start;
  kill(carol.Pid(), SIGCONT);
  ASSERT_TRUE(failed) << alice.Log();
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 15s);
}

}  // namespace
}  // namespace velto::testing
