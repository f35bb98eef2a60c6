// Discovery by mDNS between two of our nodes and a js node. Multicast must not leave the
// machine, so the test runs only inside a network namespace that has nothing but loopback
// (CTest starts it under `unshare -n`, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <sodium.h>

#include "js_peer.hpp"
#include "mesh/mdns_discovery.hpp"
#include "mesh/p2p_manager.hpp"
#include "only_loopback.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

constexpr char kService[] = "velto-mesh.local";

// Records what one of our nodes discovers.
struct Discoveries {
  std::mutex mu;
  std::map<std::string, std::vector<Multiaddr>> peers;
  std::map<std::string, int> reports;
  int total = 0;
  bool Has(const std::string& id) {
    std::lock_guard lock(mu);
    return peers.count(id) > 0;
  }
  int Total() {
    std::lock_guard lock(mu);
    return total;
  }
};

std::shared_ptr<MdnsDiscovery> StartMdns(TestNode& node, Discoveries& found) {
  return node.io().Call([&] {
    MdnsOptions options;
    options.serviceName = kService;
    options.queryInterval = std::chrono::milliseconds(500);
    std::weak_ptr<Host> host = node.host().shared_from_this();
    auto mdns = MdnsDiscovery::Create(
        node.io().executor(), node.host().Id(),
        [host] {
          auto h = host.lock();
          return h ? h->ListenAddrs() : std::vector<Multiaddr>{};
        },
        [&found](const PeerId& peer, std::vector<Multiaddr> addrs) {
          std::lock_guard lock(found.mu);
          found.peers[peer.ToString()] = std::move(addrs);
          ++found.reports[peer.ToString()];
          ++found.total;
        },
        options);
    mdns->Start();
    return mdns;
  });
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MeshMdns, TwoOfOursAndAJsNodeFindEachOther) {
  if (!velto::testing::OnlyLoopback())
    GTEST_SKIP() << "needs a network namespace with only loopback";
  TestNode a, b;
  JsPeer js({"--mdns", kService});
  Discoveries foundByA, foundByB;
  auto mdnsA = StartMdns(a, foundByA);
  auto mdnsB = StartMdns(b, foundByB);

  std::string idA = a.host().Id().ToString(), idB = b.host().Id().ToString();
  EXPECT_TRUE(WaitFor([&] { return foundByA.Has(idB) && foundByA.Has(js.id()); }));
  EXPECT_TRUE(WaitFor([&] { return foundByB.Has(idA) && foundByB.Has(js.id()); }));
  EXPECT_FALSE(foundByA.Has(idA));

  std::set<std::string> seenByJs;
  while (seenByJs.size() < 2) {
    auto ev = js.WaitEvent("discovered", std::chrono::seconds(10));
    if (ev.is_null()) break;
    seenByJs.insert(ev["peer"].get<std::string>());
  }
  EXPECT_EQ(seenByJs, (std::set<std::string>{idA, idB}));

  // What was found is dialable.
  std::vector<Multiaddr> jsAddrs;
  {
    std::lock_guard lock(foundByA.mu);
    jsAddrs = foundByA.peers[js.id()];
  }
  ASSERT_FALSE(jsAddrs.empty());
  auto conn = a.Run(a.host().Dial(jsAddrs.at(0).WithPeer(*PeerId::Parse(js.id()))));
  EXPECT_EQ(conn->remotePeer.ToString(), js.id());

  a.io().Call([&] { mdnsA->Stop(); });
  b.io().Call([&] { mdnsB->Stop(); });
}

PeerId FreshPeer() {
  PublicKey key;
  key.data.resize(32);
  randombytes_buf(key.data.data(), key.data.size());
  return PeerId::FromPublicKey(key);
}

// An answer as a node would send it, naming `peer` at `addr`.
Bytes AnswerFor(const PeerId& peer, const std::string& addr) {
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  DnsRecord ptr;
  ptr.name = kService;
  ptr.type = dns_type::kPtr;
  ptr.target = "hostile" + peer.ToString().substr(8, 24) + "." + kService;
  m.answers.push_back(ptr);
  DnsRecord txt;
  txt.name = ptr.target;
  txt.type = dns_type::kTxt;
  txt.txt = {"dnsaddr=" + addr + "/p2p/" + peer.ToString()};
  m.answers.push_back(txt);
  return m.Encode();
}

// Sends datagrams from its own loopback address, as another machine would from its own.
class HostileSender {
 public:
  explicit HostileSender(const char* from) : socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::make_address_v4(from), 0});
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
  }
  void Send(const Bytes& packet, const char* to) {
    socket_.send_to(asio::buffer(packet), {asio::ip::make_address_v4(to), 5353});
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

TEST(MeshMdns, HostileDatagramsStartNoStormOfDialsAndHonestPeersAreStillFound) {
  if (!velto::testing::OnlyLoopback())
    GTEST_SKIP() << "needs a network namespace with only loopback";
  TestNode a;
  Discoveries found;
  auto mdns = StartMdns(a, found);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };

  // Unicast to the port, as from anywhere on the internet: nothing is reported.
  HostileSender stranger("127.0.0.66");
  for (int i = 0; i < 2000; ++i)
    stranger.Send(AnswerFor(FreshPeer(), "/ip4/127.0.0.66/tcp/4001"), "127.0.0.1");
  settle();
  EXPECT_EQ(found.Total(), 0);

  // Multicast on the link: a sender names few peers, and each of them once.
  for (int i = 0; i < 2000; ++i)
    stranger.Send(AnswerFor(FreshPeer(), "/ip4/127.0.0.66/tcp/4001"), "224.0.0.251");
  const PeerId repeated = FreshPeer();
  HostileSender repeater("127.0.0.67");
  for (int i = 0; i < 200; ++i) {
    repeater.Send(AnswerFor(repeated, "/ip4/127.0.0.67/tcp/4001"), "224.0.0.251");
    if (i % 20 == 0) settle();  // past the sender's rate, the same peer again
  }
  settle();
  EXPECT_LE(found.Total(), static_cast<int>(MdnsLimits{}.maxPeersPerSource) + 1);
  {
    std::lock_guard lock(found.mu);
    EXPECT_EQ(found.reports[repeated.ToString()], 1);
  }

  // Public addresses named on the link are dropped; an answer naming only those reports nothing.
  const PeerId publicOnly = FreshPeer();
  HostileSender third("127.0.0.68");
  third.Send(AnswerFor(publicOnly, "/ip4/8.8.8.8/tcp/4001"), "224.0.0.251");
  settle();
  EXPECT_FALSE(found.Has(publicOnly.ToString()));

  // An honest node is still found.
  TestNode b;
  Discoveries foundByB;
  auto mdnsB = StartMdns(b, foundByB);
  EXPECT_TRUE(WaitFor([&] { return found.Has(b.host().Id().ToString()); }));

  a.io().Call([&] { mdns->Stop(); });
  b.io().Call([&] { mdnsB->Stop(); });
}

// Counts the TCP connections made to it: the dials a client starts.
class DialCounter {
 public:
  explicit DialCounter(const char* ip) : acceptor_(io_, {asio::ip::make_address_v4(ip), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DialCounter() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Count() const { return count_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++count_;
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> count_{0};
  std::thread thread_;
};

// The client's own mesh node, dialling what mDNS reports: a flood of answers from one sender
// costs a handful of dials, not one per datagram.
TEST(MeshMdns, AFloodOfAnswersMakesTheClientDialAHandfulOfTimes) {
  if (!velto::testing::OnlyLoopback())
    GTEST_SKIP() << "needs a network namespace with only loopback";
  DialCounter target("127.0.0.66");
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.bootstrapPeers = {};
  options.mdnsServiceName = kService;
  options.mdnsQueryInterval = std::chrono::milliseconds(500);
  auto client = NewP2PManager("alice", Ed25519Identity::Generate(), options);

  const std::string named = "/ip4/127.0.0.66/tcp/" + std::to_string(target.Port());
  HostileSender stranger("127.0.0.66");
  for (int i = 0; i < 2000; ++i) {
    stranger.Send(AnswerFor(FreshPeer(), named), "127.0.0.1");
    stranger.Send(AnswerFor(FreshPeer(), named), "224.0.0.251");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(target.Count(), 1) << "a sender on the link is heard";
  EXPECT_LE(target.Count(), static_cast<int>(MdnsLimits{}.maxPeersPerSource));
}

// Takes every connection and never says a word; counts those the other side gave up on.
class SilentPeer {
 public:
  explicit SilentPeer(const char* ip) : acceptor_(io_, {asio::ip::make_address_v4(ip), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentPeer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }
  int LetGo() const { return letGo_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      drain(std::make_shared<tcp::socket>(std::move(socket)));
      accept();
    });
  }
  void drain(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<std::array<char, 512>>();
    socket->async_read_some(asio::buffer(*buffer),
                            [this, socket, buffer](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                ++letGo_;
                                return;
                              }
                              drain(socket);
                            });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0}, letGo_{0};
  std::thread thread_;
};

// A peer found on the LAN that takes the connection and never answers holds the client's dial
// only for the mDNS dial time-out, not for the handshake's own, longer one.
TEST(MeshMdns, APeerThatAcceptsAndNeverAnswersIsLetGoWithinTheDialTimeOut) {
  if (!velto::testing::OnlyLoopback())
    GTEST_SKIP() << "needs a network namespace with only loopback";
  SilentPeer silent("127.0.0.66");
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.bootstrapPeers = {};
  options.mdnsServiceName = kService;
  options.mdnsDialTimeout = std::chrono::seconds(1);
  auto client = NewP2PManager("alice", Ed25519Identity::Generate(), options);
  ASSERT_LT(options.mdnsDialTimeout, HostOptions{}.upgradeTimeout);

  HostileSender peer("127.0.0.66");
  peer.Send(AnswerFor(FreshPeer(), "/ip4/127.0.0.66/tcp/" + std::to_string(silent.Port())),
            "224.0.0.251");
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() >= 1; }));
  // Well under the handshake's own 10 s.
  for (int i = 0; i < 80 && silent.LetGo() < silent.Accepted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(silent.LetGo(), silent.Accepted()) << "the dial still hangs on the silent peer";
}

}  // namespace
}  // namespace velto::p2p::testing
