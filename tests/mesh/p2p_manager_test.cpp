// The manager's own parts on loopback: the envelope size limit on the signal protocol, lookups
// that skip the node's own record, and /dnsaddr resolution against a name server of the test's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "mesh/dns_message.hpp"
#include "mesh/dnsaddr_resolver.hpp"
#include "mesh/p2p_manager.hpp"
#include "temp_dir.hpp"

namespace velto::p2p {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so a node's dialable address is known only after it has
// started. With mDNS off, the bootstrap list is what joins one node to the other; an empty list
// suits the node that starts first.
P2PManagerOptions LoopbackOptions(std::vector<std::string> bootstrap = {}) {
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.mdns = false;
  options.bootstrapPeers = std::move(bootstrap);
  options.lookupTimeout = 2s;
  options.dhtServerMode = true;  // the two nodes are the whole DHT
  options.legacySignal = true;
  return options;
}

// Filled by the nodes' stream handlers while the test body reads it, so `messages` is touched only
// with `mu` held.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> messages;
};

// Two nodes joined into one small network, both announced before the test body starts. Their
// handlers write to the same inbox, so a count covers what either node received.
class TwoManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = NewP2PManager("first", Ed25519Identity::Generate(), LoopbackOptions());
    // The second node can be created only now: its bootstrap address needs the port the first one
    // really got, plus the first one's peer ID.
    const std::string addr = first_->ListenAddrs().at(0).WithPeer(first_->Id()).ToString();
    second_ = NewP2PManager("second", Ed25519Identity::Generate(), LoopbackOptions({addr}));
    for (auto* node : {first_.get(), second_.get()}) {
      // The handler holds its own reference to the inbox. `inbox_` is declared after the managers
      // and so is destroyed before them, and a message arriving during teardown must still find a
      // live inbox.
      node->SetStreamHandler([inbox = inbox_, node](Bytes message, const PeerId&) {
        std::lock_guard lock(inbox->mu);
        inbox->messages.push_back(std::move(message));
        inbox->cv.notify_all();
      });
      node->Announce();
    }
    // Lookups by user name need the records to be out, so this polls until both nodes have
    // announced at least once. After 10 s it gives up, and the fatal assertions below then keep
    // the test body from running.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((first_->Announcements() == 0 || second_->Announcements() == 0) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(first_->Announcements(), 0u);
    ASSERT_GT(second_->Announcements(), 0u);
  }

  // Takes the inbox lock itself, and `std::mutex` is not recursive: a caller already holding `mu`
  // would deadlock.
  std::size_t Received() {
    std::lock_guard lock(inbox_->mu);
    return inbox_->messages.size();
  }

  std::unique_ptr<P2PManager> first_, second_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

TEST_F(TwoManagers, EnvelopesUpToTheLimitArriveWholeLargerOnesAreRefused) {
  struct Case {
    std::size_t size;
    bool delivered;
  };
  // The inbox is kept between cases, so each compares with the count before its own send: 0 to 1,
  // 1 to 2, then still 2 after the refused envelope.
  for (const Case c :
       {Case{1, true}, Case{kSignalFrameLimit, true}, Case{kSignalFrameLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    const std::size_t before = Received();
    const std::string envelope(c.size, 'e');
    if (c.delivered) {
      EXPECT_NO_THROW(first_->SendSignal("second", AsBytes(envelope)));
      std::lock_guard lock(inbox_->mu);
      // Checked with no wait after the send: the test relies on `SendSignal` returning only once
      // the receiver's handler has stored the message.
      ASSERT_EQ(inbox_->messages.size(), before + 1);
      EXPECT_EQ(inbox_->messages.back(), Bytes(envelope.begin(), envelope.end()));
    } else {
      EXPECT_THROW(first_->SendSignal("second", AsBytes(envelope)), P2PError);
      EXPECT_EQ(Received(), before);
    }
  }
}

TEST_F(TwoManagers, LookupFindsTheOtherNodeAndNeverItself) {
  DiscoveredPeer found = second_->DiscoverPeer("first");
  EXPECT_EQ(found.id, first_->Id());
  EXPECT_FALSE(found.addrs.empty());
  // Its own record is the only one for its name: not found.
  try {
    first_->DiscoverPeer("first");
    FAIL() << "found itself";
  } catch (const P2PError& e) {
    // The exact text tells "not found" apart from other failures that also arrive as `P2PError`.
    EXPECT_STREQ(e.what(), "peer not found for user first");
  }
}

TEST(P2PManagerStart, AnAddressThatCannotBeBoundFailsTheStart) {
  // 192.0.2.0/24 is never local; the sign-in then logs the error and goes on without a mesh.
  P2PManagerOptions options = LoopbackOptions();
  options.listenAddrs = {"/ip4/192.0.2.1/tcp/0"};
  EXPECT_THROW(NewP2PManager("alice", Ed25519Identity::Generate(), options), P2PError);
}

// A name server on loopback answering TXT queries from a table; names listed in `truncated`
// get an empty, truncated answer over UDP and the full one over TCP only.
class FakeNameServer {
 public:
  FakeNameServer(std::map<std::string, std::vector<std::string>> records,
                 std::set<std::string> truncated = {})
      : records_(std::move(records)), truncated_(std::move(truncated)) {
    // One port for both, as a name server has: the system picks the UDP one, and another
    // program may hold its TCP twin, so a few tries.
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    // An open `tcp_` is the success flag: a failed bind or listen closes it again, and the next
    // round takes a new UDP port. Assigning the new UDP socket closes the previous one.
    for (int attempt = 0; attempt < 50 && !tcp_.is_open(); ++attempt) {
      udp_ = asio::ip::udp::socket(io_.executor(), {loopback, 0});
      boost::system::error_code ec;
      tcp_.open(tcp::v4());
      tcp_.bind({loopback, udp_.local_endpoint().port()}, ec);
      if (!ec) tcp_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) tcp_.close();
    }
    if (!tcp_.is_open()) throw std::runtime_error("no port free for both UDP and TCP");
    // Started only once the ports are settled, because the loop above replaces `udp_`.
    asio::co_spawn(io_.executor(), ServeUdp(), asio::detached);
    asio::co_spawn(io_.executor(), ServeTcp(), asio::detached);
  }
  ~FakeNameServer() {
    // Closing on the I/O thread keeps the sockets from being used by two threads at once. The
    // pending receive and accept then fail, which is how both serving loops end.
    io_.Call([this] {
      udp_.close();
      tcp_.close();
    });
    io_.Stop();
  }
  asio::ip::udp::endpoint Endpoint() const { return udp_.local_endpoint(); }

 private:
  // Looks up the first question's name only. An unknown name gets a well-formed reply without
  // answers, not an error.
  Bytes Answer(const DnsMessage& query, bool overTcp) {
    DnsMessage reply;
    reply.id = query.id;
    reply.flags = 0x8180;
    reply.questions = query.questions;
    const std::string name = query.questions.empty() ? "" : query.questions[0].name;
    if (truncated_.contains(name) && !overTcp) {
      reply.flags |= 0x0200;
    } else if (auto it = records_.find(name); it != records_.end()) {
      for (const auto& txt : it->second) {
        DnsRecord r;
        r.name = name;
        r.type = dns_type::kTxt;
        r.txt = {txt};
        reply.answers.push_back(r);
      }
    }
    return reply.Encode();
  }
  Task<> ServeUdp() {
    std::vector<std::uint8_t> packet(2048);
    try {
      while (true) {
        asio::ip::udp::endpoint from;
        std::size_t n =
            co_await udp_.async_receive_from(asio::buffer(packet), from, asio::use_awaitable);
        // Only the first `n` bytes belong to this datagram; the buffer is reused and may hold the
        // tail of a longer one. What does not decode gets no reply.
        if (auto q = DnsMessage::Decode(ByteView(packet.data(), n))) {
          const Bytes reply = Answer(*q, false);
          co_await udp_.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
        }
      }
    } catch (const std::exception&) {
    }
  }
  // Serves one query per connection, one connection at a time. DNS over TCP puts a two-byte
  // length, high byte first, before each message: 0x01 0x2c announces 300 bytes.
  Task<> ServeTcp() {
    try {
      while (true) {
        tcp::socket s = co_await tcp_.async_accept(asio::use_awaitable);
        std::uint8_t len[2];
        co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
        std::vector<std::uint8_t> packet((std::size_t(len[0]) << 8) | len[1]);
        co_await asio::async_read(s, asio::buffer(packet), asio::use_awaitable);
        auto q = DnsMessage::Decode(packet);
        if (!q) continue;
        const Bytes reply = Answer(*q, true);
        const std::uint8_t head[2] = {std::uint8_t(reply.size() >> 8),
                                      std::uint8_t(reply.size() & 0xff)};
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  // Declared first because the sockets below are built on its executor; it is therefore also
  // destroyed after them.
  IoThread io_;
  std::map<std::string, std::vector<std::string>> records_;
  std::set<std::string> truncated_;
  asio::ip::udp::socket udp_{io_.executor()};
  tcp::acceptor tcp_{io_.executor()};
};

TEST(Dnsaddr, ResolvesNestedRecordsKeepsOnlyTheNamedPeerAndFallsBackToTcp) {
  const std::string a = Ed25519Identity::Generate().Id().ToString();
  const std::string b = Ed25519Identity::Generate().Id().ToString();
  FakeNameServer server(
      {
          {"_dnsaddr.boot.test",
           {"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + a, "dnsaddr=/ip4/127.0.0.2/tcp/4001/p2p/" + b,
            "dnsaddr=/dnsaddr/nested.test/p2p/" + a, "not a dnsaddr entry",
            "dnsaddr=/ip4/not-an-address"}},
          {"_dnsaddr.nested.test", {"dnsaddr=/ip4/127.0.0.3/tcp/4001/p2p/" + a}},
          {"_dnsaddr.big.test", {"dnsaddr=/ip4/127.0.0.4/tcp/4001/p2p/" + a}},
          {"_dnsaddr.loop.test", {"dnsaddr=/dnsaddr/loop.test/p2p/" + a}},
      },
      {"_dnsaddr.big.test"});
  DnsaddrOptions options;
  options.servers = {server.Endpoint()};
  options.queryTimeout = 2s;

  struct Case {
    std::string addr;
    std::vector<std::string> expected;
  };
  // The comparison is of whole vectors, so order counts too: the direct address comes before the
  // nested one. An address that is not `/dnsaddr` comes back unchanged.
  for (const Case& c : std::vector<Case>{
           {"/dnsaddr/boot.test/p2p/" + a,
            {"/ip4/127.0.0.1/tcp/4001/p2p/" + a, "/ip4/127.0.0.3/tcp/4001/p2p/" + a}},
           {"/dnsaddr/big.test/p2p/" + a, {"/ip4/127.0.0.4/tcp/4001/p2p/" + a}},
           {"/dnsaddr/missing.test/p2p/" + a, {}},
           {"/dnsaddr/loop.test/p2p/" + a, {}},  // ends at the depth limit
           {"/ip4/10.0.0.1/tcp/1/p2p/" + b, {"/ip4/10.0.0.1/tcp/1/p2p/" + b}},
       }) {
    SCOPED_TRACE(c.addr);
    IoThread io;
    auto resolved = io.Run(ResolveDnsaddr(*Multiaddr::Parse(c.addr), options));
    std::vector<std::string> texts;
    for (const auto& m : resolved) texts.push_back(m.ToString());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(Dnsaddr, SilentServerGivesNothingWithinTheTimeOut) {
  // A bound port that never answers.
  asio::io_context io;
  // The port has to be bound: on a closed one the system could report the query as refused at
  // once, and the time-out would go untested.
  asio::ip::udp::socket silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  DnsaddrOptions options;
  options.servers = {silent.local_endpoint()};
  options.queryTimeout = 200ms;
  IoThread loop;
  const auto start = std::chrono::steady_clock::now();
  auto resolved = loop.Run(ResolveDnsaddr(
      *Multiaddr::Parse("/dnsaddr/boot.test/p2p/" + Ed25519Identity::Generate().Id().ToString()),
      options));
  EXPECT_TRUE(resolved.empty());
  // Ten times the query time-out, which leaves room for a slow machine yet still catches a lookup
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Dnsaddr, NameServersComeFromResolvConf) {
  velto::test::TempDir dir;
  const std::string path = (dir.path() / "resolv.conf").string();
  {
    // The inner scope closes the stream, so the text is on file before it is read back.
    std::ofstream out(path);
    out << "# comment\nsearch example.test\nnameserver 192.0.2.1\nnameserver ::1\n"
           "nameserver not-an-ip\noptions ndots:2\n";
  }
  auto servers = SystemNameServers(path);
  // Two of the three `nameserver` lines hold an address; the bad one is dropped and file order is
  // kept. Fatal, since the lines below index the result.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].address().to_string(), "192.0.2.1");
  EXPECT_EQ(servers[1].address().to_string(), "::1");
  EXPECT_EQ(servers[0].port(), 53);
}

}  // namespace
}  // namespace velto::p2p
