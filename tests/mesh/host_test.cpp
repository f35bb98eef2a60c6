// Two of our nodes over loopback: the signal protocol, identify, ping, flow control, identity
// checks, what a misbehaving peer can do, mDNS answers, and the stored identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mesh/identify_service.hpp"
#include "mesh/mdns_discovery.hpp"
#include "mesh/mesh_identity_store.hpp"
#include "mesh/multistream_message.hpp"
#include "mesh/ping_service.hpp"
#include "mesh/signal_protocol.hpp"
#include "mesh/tcp_byte_stream.hpp"
#include "poll.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

struct TwoNodes : ::testing::Test {
  TestNode a, b;
  void Connect() { a.Run(a.host().Dial(b.Addr())); }
};

TEST_F(TwoNodes, SignalCrossesBothWaysAndIdentifyFillsThePeerStore) {
  Connect();
  a.Run(SendSignal(a.host(), b.host().Id(), AsBytes("to b")));
  auto atB = b.NextSignal(kWait);
  ASSERT_TRUE(atB);
  EXPECT_EQ(AsString(atB->message), "to b");
  EXPECT_EQ(atB->from, a.host().Id());

  b.Run(SendSignal(b.host(), a.host().Id(), AsBytes("to a")));
  auto atA = a.NextSignal(kWait);
  ASSERT_TRUE(atA);
  EXPECT_EQ(AsString(atA->message), "to a");

  EXPECT_GT(a.Run(PingPeer(a.host(), b.host().Id())).count(), 0);
  auto conn = a.io().Call([&] { return a.host().ConnectionTo(b.host().Id()); });
  EXPECT_GT(a.Run(conn->session->Ping()).count(), 0);

  // b's identify answer reached a's peer store, so a reaches b by ID alone.
  auto addrs = a.io().Call([&] { return a.host().peerStore().Addrs(b.host().Id()); });
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].WithPeer(b.host().Id()), b.Addr());
}

// A protocol served after the first identify reaches the peer's observers by identify push, so
// the DHT learns of a peer that starts answering queries while connected.
TEST_F(TwoNodes, IdentifyPushTellsTheObserversAgain) {
  const std::string late = "/velto/test-late/1.0.0";
  std::atomic<int> calls{0};
  std::atomic<bool> listsLate{false};
  a.io().Call([&] {
    a.host().OnIdentified([&](const std::shared_ptr<Connection>& conn) {
      const auto& protocols = conn->identified->protocols;
      listsLate = std::find(protocols.begin(), protocols.end(), late) != protocols.end();
      ++calls;
    });
    return 0;
  });
  Connect();
  ASSERT_TRUE(velto::testing::PollUntil([&] { return calls.load() >= 1; }, kWait));
  EXPECT_FALSE(listsLate);

  auto conn = b.io().Call([&] {
    b.host().SetStreamHandler(late, [](std::shared_ptr<MuxedStream>) -> Task<> { co_return; });
    return b.host().ConnectionTo(a.host().Id());
  });
  ASSERT_TRUE(conn);
  b.Run(PushIdentify(b.host().shared_from_this(), conn));
  EXPECT_TRUE(velto::testing::PollUntil([&] { return listsLate.load(); }, kWait));
  EXPECT_EQ(calls.load(), 2);
}

// The receiver reads until the sender closes, so a message split over several writes arrives
// whole, up to the frame limit; anything larger is dropped rather than cut.
TEST_F(TwoNodes, SignalReadsUntilTheSenderClosesUpToTheFrameLimit) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
    bool delivered;
  };
  Connect();
  for (const auto& c : {Case{8193, 3, true}, Case{20000, 5, true}, Case{kSignalFrameLimit, 4, true},
                        Case{kSignalFrameLimit + 1, 1, false}}) {
    Bytes message = Pattern(c.size);
    a.Run([&]() -> Task<> {
      const std::vector<std::string> protocols(1, kSignalProtocol);
      auto stream = co_await a.host().NewStream(b.host().Id(), protocols);
      std::size_t piece = (c.size + c.pieces - 1) / c.pieces;
      for (std::size_t off = 0; off < c.size; off += piece) {
        co_await stream->Write(ByteView(message).subspan(off, std::min(piece, c.size - off)));
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
      stream->CloseWrite();
    }());
    auto got = b.NextSignal(c.delivered ? kWait : std::chrono::milliseconds(500));
    ASSERT_EQ(got.has_value(), c.delivered) << c.size;
    if (got) {
      EXPECT_EQ(got->message, message) << c.size;
    }
  }
  // The sender learns that an oversized message was refused instead of taking it as sent.
  EXPECT_THROW(a.Run(SendSignal(a.host(), b.host().Id(), Pattern(kSignalFrameLimit + 1))),
               P2PError);
  a.Run(SendSignal(a.host(), b.host().Id(), Pattern(kSignalFrameLimit)));
  EXPECT_TRUE(b.NextSignal(kWait));
}

TEST_F(TwoNodes, LargeStreamsRespectFlowControlBothWays) {
  Connect();
  Bytes data = Pattern(5 * 1024 * 1024);
  for (auto* pair : {&a, &b}) {
    TestNode& from = *pair;
    TestNode& to = pair == &a ? b : a;
    auto reply = from.Run(SendToSink(from.host(), to.host().Id(), data));
    EXPECT_NE(reply.find(Sha256Hex(data)), std::string::npos) << reply;
  }
}

TEST_F(TwoNodes, DialRefusesAPeerThatIsNotTheOneAskedFor) {
  Multiaddr wrong = b.Addr().WithPeer(Ed25519Identity::Generate().Id());
  EXPECT_THROW(a.Run(a.host().Dial(wrong)), P2PError);
  EXPECT_THROW(a.Run(a.host().Dial(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"))), P2PError);
  // An unknown protocol is refused, the connection stays usable.
  Connect();
  const std::vector<std::string> unknown(1, "/nobody/1.0.0");
  EXPECT_THROW(a.Run(a.host().NewStream(b.host().Id(), unknown)), P2PError);
  EXPECT_GT(a.Run(PingPeer(a.host(), b.host().Id())).count(), 0);
}

// Whatever a peer sends, the node drops that connection and goes on serving others.
TEST_F(TwoNodes, GarbageFromAPeerOnlyCostsItsConnection) {
  auto tcpTarget = *b.Addr().Tcp();
  auto framed = [](std::initializer_list<std::string_view> msgs) {
    Bytes out;
    for (auto m : msgs) AppendMultistreamMessage(out, m);
    return out;
  };
  Bytes badNoise = framed({kMultistreamHeader, "/noise"});
  Append(badNoise, FromHex("0001ff"));  // msg1 one byte long
  for (const Bytes& input :
       {FromHex("ffffffffffffffffffff"),
        Bytes(AsBytes("GET / HTTP/1.1\r\n\r\n").begin(), AsBytes("GET / HTTP/1.1\r\n\r\n").end()),
        framed({kMultistreamHeader, "/tls/1.0.0", "ls"}), badNoise}) {
    b.Run([&]() -> Task<> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address(tcpTarget.host), tcpTarget.port},
                               asio::use_awaitable);
      TcpByteStream stream(std::move(s));
      co_await stream.Write(input);
      // The node answers what it can and closes once the input makes no sense, or waits for
      // the rest of a message until its upgrade time-out.
      std::uint8_t buf[256];
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      limit.async_wait([&](boost::system::error_code ec) {
        if (!ec) stream.Abort();
      });
      try {
        while (co_await stream.ReadSome(buf) > 0) {
        }
      } catch (const P2PError&) {
      }
      limit.cancel();
    }());
  }
  Connect();
  EXPECT_GT(a.Run(PingPeer(a.host(), b.host().Id())).count(), 0);
}

TEST(HostLimits, InboundConnectionsBeyondTheCapAreRefused) {
  HostOptions options = TestNode::LoopbackOptions();
  options.maxConnections = 1;
  TestNode full(options), first, second;
  first.Run(first.host().Dial(full.Addr()));
  EXPECT_THROW(second.Run(second.host().Dial(full.Addr())), P2PError);
  // Outbound dials are not held back by the cap.
  full.Run(full.host().Dial(second.Addr()));
}

TEST(MdnsAnswer, AnnouncesPrivateAddressesAndIgnoresItselfAndOtherServices) {
  IoThread io;
  auto self = Ed25519Identity::Generate().Id();
  auto other = Ed25519Identity::Generate().Id();
  auto addrs = [] {
    return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"),
                                  *Multiaddr::Parse("/ip4/8.8.8.8/tcp/4001"),
                                  *Multiaddr::Parse("/ip4/192.168.1.5/tcp/4001")};
  };
  MdnsOptions options;
  options.serviceName = "velto-mesh.local";
  auto mine = MdnsDiscovery::Create(io.executor(), self, addrs, nullptr, options);
  auto theirs = MdnsDiscovery::Create(io.executor(), other, addrs, nullptr, options);
  options.serviceName = "_p2p._udp.local";
  auto foreign = MdnsDiscovery::Create(io.executor(), other, addrs, nullptr, options);

  DnsMessage answer = theirs->Answer();
  auto parsed = DnsMessage::Decode(answer.Encode());
  ASSERT_TRUE(parsed);
  auto found = mine->ParseResponse(*parsed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peer, other);
  ASSERT_EQ(found->addrs.size(), 2u);  // the public address is not announced
  EXPECT_EQ(found->addrs[1].ToString(), "/ip4/192.168.1.5/tcp/4001");
  EXPECT_FALSE(mine->ParseResponse(mine->Answer()));
  EXPECT_FALSE(mine->ParseResponse(foreign->Answer()));
  EXPECT_FALSE(mine->ParseResponse(theirs->Query()));
}

struct IdentityStore : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velto-mesh-id-" + std::to_string(getpid()));
  std::filesystem::path file = dir / "mesh" / "user.key";
  keystore::PrivateKeyProtector protector{{dir / "wrapping.key", std::chrono::milliseconds(200)}};
  ProtectorSealer sealer{protector};
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(IdentityStore, KeepsOneIdentityAcrossLoadsAndReplacesADamagedOne) {
  auto first = LoadOrCreateMeshIdentity(file, sealer);
  EXPECT_EQ(first.outcome, MeshIdentityOutcome::kCreated) << first.error;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto second = LoadOrCreateMeshIdentity(file, sealer);
  EXPECT_EQ(second.outcome, MeshIdentityOutcome::kLoaded);
  EXPECT_EQ(second.identity.Id(), first.identity.Id());
  // The seed is not in the file in the clear.
  std::ifstream in(file, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  Bytes seed = first.identity.Seed();
  EXPECT_EQ(stored.find(AsString(seed)), std::string::npos);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbage";
  auto third = LoadOrCreateMeshIdentity(file, sealer);
  EXPECT_EQ(third.outcome, MeshIdentityOutcome::kRecreated);
  EXPECT_NE(third.identity.Id(), first.identity.Id());
  EXPECT_EQ(LoadOrCreateMeshIdentity(file, sealer).identity.Id(), third.identity.Id());
}

// A wrapping key out of reach for now must not cost the user their identity.
TEST_F(IdentityStore, KeyOutOfReachKeepsTheStoredIdentity) {
  auto stored = LoadOrCreateMeshIdentity(file, sealer);
  struct Unreachable : SecretSealer {
    keystore::ProtectResult Seal(ByteView) override { return {{}, "locked"}; }
    keystore::UnprotectResult Open(ByteView) override {
      return {keystore::UnprotectStatus::kUnavailable, {}, "locked"};
    }
  } locked;
  auto now = LoadOrCreateMeshIdentity(file, locked);
  EXPECT_EQ(now.outcome, MeshIdentityOutcome::kThisRunOnly);
  EXPECT_EQ(LoadOrCreateMeshIdentity(file, sealer).identity.Id(), stored.identity.Id());
  EXPECT_EQ(DefaultMeshIdentityPath("../../etc").filename().string().find('/'), std::string::npos);
}

}  // namespace
}  // namespace velto::p2p::testing
