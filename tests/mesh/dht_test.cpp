// Our DHT nodes among themselves on loopback: a small network that finds what one of them
// provides, the server's handling of what peers send, and which peers enter the table.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "dht_node.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/rendezvous.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p::testing {
namespace {

KadOptions FastOptions(std::size_t k = 20) {
  KadOptions o;
  o.k = k;
  o.requestTimeout = std::chrono::seconds(3);
  o.readTimeout = std::chrono::seconds(3);
  return o;
}

// Everyone joins through the first node, then looks itself up, as a client's start-up does.
void Join(std::deque<DhtNode>& nodes) {
  for (std::size_t i = 1; i < nodes.size(); ++i)
    ASSERT_TRUE(nodes[i].Run(nodes[i].dht().AddPeer(nodes[0].Info()))) << i;
  for (auto& n : nodes) n.Run(n.dht().Bootstrap());
}

// k = 4 in a network of 10, so records sit on a few nodes and the others must look them up.
TEST(KadDht, TenNodesFindWhatAnotherProvides) {
  std::deque<DhtNode> nodes;
  for (int i = 0; i < 10; ++i) nodes.emplace_back(FastOptions(4));
  Join(nodes);
  for (auto& n : nodes) EXPECT_GE(n.TableSize(), 3u) << "table too small";

  Bytes key = RendezvousKey("velto-user:alice");
  nodes[3].Run(nodes[3].dht().Provide(key));
  for (std::size_t i : {7u, 9u, 0u}) {
    auto found = nodes[i].FirstProvider(key);
    ASSERT_TRUE(found) << "node " << i;
    EXPECT_EQ(found->id, nodes[3].host().Id());
    EXPECT_FALSE(found->addrs.empty());
  }
  // A node that came after the record knows it only through the lookup.
  DhtNode late(FastOptions(4));
  ASSERT_TRUE(late.Run(late.dht().AddPeer(nodes[9].Info())));
  late.Run(late.dht().Bootstrap());
  auto found = late.FirstProvider(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, nodes[3].host().Id());

  // A name nobody provides ends with nothing rather than hanging.
  EXPECT_FALSE(nodes[5].FirstProvider(RendezvousKey("velto-user:nobody")));

  // Two providers of one name: each finder sees both if it keeps asking.
  nodes[6].Run(nodes[6].dht().Provide(key));
  std::set<PeerId> all;
  nodes[8].Run([](KadDht& dht, const Bytes& key, std::set<PeerId>& all) -> Task<> {
    co_await dht.FindProviders(key, [&](const PeerInfo& p) {
      all.insert(p.id);
      return true;
    });
  }(nodes[8].dht(), key, all));
  EXPECT_EQ(all, (std::set<PeerId>{nodes[3].host().Id(), nodes[6].host().Id()}));

  auto closest = nodes[1].Run(nodes[1].dht().FindClosestPeers(key));
  ASSERT_EQ(closest.size(), 4u);
  // They are the four closest of all the others.
  std::vector<PeerId> others;
  for (auto& n : nodes)
    if (n.host().Id() != nodes[1].host().Id()) others.push_back(n.host().Id());
  others.push_back(late.host().Id());
  KadKey target = KadKeyOf(key);
  std::sort(others.begin(), others.end(), [&](const PeerId& a, const PeerId& b) {
    return XorDistance(KadKeyOf(a), target) < XorDistance(KadKeyOf(b), target);
  });
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(closest[i].id, others[i]) << i;
}

TEST(KadDht, AloneItProvidesToNobodyAndFindsOnlyItself) {
  DhtNode solo(FastOptions());
  Bytes key = RendezvousKey("velto-user:solo");
  EXPECT_THROW(solo.Run(solo.dht().Provide(key)), P2PError);
  EXPECT_FALSE(solo.FirstProvider(key));
  EXPECT_FALSE(solo.Run(solo.dht().AddPeer(
      {DhtNode(FastOptions()).host().Id(), {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")}})));
  EXPECT_EQ(solo.TableSize(), 0u);
}

TEST(KadDht, OnlyServerModePeersEnterTheTable) {
  DhtNode server(FastOptions());
  KadOptions clientOptions = FastOptions();
  clientOptions.serverMode = false;
  DhtNode client(clientOptions);
  TestNode plain;  // speaks no kad at all

  ASSERT_TRUE(client.Run(client.dht().AddPeer(server.Info())));
  ASSERT_TRUE(server.Run(server.dht().AddPeer({plain.host().Id(), plain.host().ListenAddrs()})));
  EXPECT_EQ(client.TableSize(), 1u);
  // The server was dialled by the client but never lists it, even once it has identified it;
  // nor the plain node.
  auto identifiedClient = [&] {
    return server.Call([&] {
      auto conn = server.host().ConnectionTo(client.host().Id());
      return conn && conn->identified.has_value();
    });
  };
  for (int i = 0; i < 100 && !identifiedClient(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(identifiedClient());
  EXPECT_EQ(server.TableSize(), 0u);
  auto peers = client.Call([&] { return client.dht().RoutingTablePeers(); });
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, server.host().Id());
  EXPECT_FALSE(peers[0].addrs.empty());

  // A client can still provide through servers and find the record.
  Bytes key = RendezvousKey("velto-user:client");
  client.Run(client.dht().Provide(key));
  DhtNode finder(FastOptions());
  ASSERT_TRUE(finder.Run(finder.dht().AddPeer(server.Info())));
  auto found = finder.FirstProvider(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, client.host().Id());
}

TEST(KadDht, SearchWithATimeLimitEndsWhileAPeerStaysSilent) {
  KadOptions patient = FastOptions();
  patient.requestTimeout = std::chrono::seconds(60);
  DhtNode asker(patient);
  TestNode silent;  // takes kad requests and never answers them
  silent.io().Call([&] {
    silent.host().SetStreamHandler(kKadProtocol, [](std::shared_ptr<MuxedStream> s) -> Task<> {
      std::uint8_t buf[256];
      while (co_await s->ReadSome(buf) > 0) {
      }
    });
  });
  ASSERT_TRUE(asker.Run(asker.dht().AddPeer({silent.host().Id(), silent.host().ListenAddrs()})));
  ASSERT_EQ(asker.TableSize(), 1u);

  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  asker.Run([](KadDht& dht, int& calls) -> Task<> {
    co_await dht.FindProviders(
        RendezvousKey("velto-user:quiet"),
        [&](const PeerInfo&) {
          ++calls;
          return true;
        },
        std::chrono::milliseconds(300));
  }(asker.dht(), calls));
  // Far sooner than the silent peer's request time-out would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(calls, 0);
}

// A server whose GET_PROVIDERS answers name `provider` without any address, as a server does
// once its own copy of the addresses has expired.
void ServeAddresslessProvider(TestNode& server, PeerId provider) {
  server.io().Call([&] {
    server.host().SetStreamHandler(
        kKadProtocol, [provider](std::shared_ptr<MuxedStream> s) -> Task<> {
          Bytes in;
          std::uint8_t buf[4096];
          while (DecodeKadFrame(in).status == KadFrameStatus::kNeedMore) {
            std::size_t n = co_await s->ReadSome(buf);
            if (n == 0) co_return;
            in.insert(in.end(), buf, buf + n);
          }
          KadMessage reply = *DecodeKadFrame(in).message;
          reply.providerPeers.push_back({provider.bytes(), {}});
          co_await s->Write(FrameKadMessage(reply));
          s->CloseWrite();
        });
  });
}

TEST(KadDht, ProviderWithoutAddressesTakesThoseWeKnow) {
  DhtNode asker(FastOptions()), known(FastOptions());
  TestNode server;
  const PeerId unknown = DhtNode(FastOptions()).host().Id();
  Bytes key = RendezvousKey("velto-user:heidi");
  ServeAddresslessProvider(server, unknown);
  ASSERT_TRUE(asker.Run(asker.dht().AddPeer({server.host().Id(), server.host().ListenAddrs()})));
  // Nobody can say where `unknown` is, so it is no use to the caller.
  EXPECT_FALSE(asker.FirstProvider(key));

  ServeAddresslessProvider(server, known.host().Id());
  ASSERT_TRUE(asker.Run(asker.dht().AddPeer(known.Info())));
  auto found = asker.FirstProvider(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, known.host().Id());
  EXPECT_EQ(found->addrs, known.host().ListenAddrs());
}

TEST(KadDht, RefreshFillsTheTableOfANodeThatNeverLookedItselfUp) {
  std::deque<DhtNode> nodes;
  for (int i = 0; i < 6; ++i) nodes.emplace_back(FastOptions());
  Join(nodes);
  KadOptions refreshing = FastOptions();
  refreshing.refreshInterval = std::chrono::seconds(1);
  DhtNode idle(refreshing);
  ASSERT_TRUE(idle.Run(idle.dht().AddPeer(nodes[0].Info())));
  EXPECT_EQ(idle.TableSize(), 1u);
  for (int i = 0; i < 60 && idle.TableSize() < nodes.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(idle.TableSize(), nodes.size());
}

// An identity whose key shares no leading bit with the peer's, so it falls in its bucket 0.
Ed25519Identity InBucketZeroOf(const PeerId& peer) {
  while (true) {
    auto id = Ed25519Identity::Generate();
    if (CommonPrefixLength(KadKeyOf(peer), KadKeyOf(id.Id())) == 0) return id;
  }
}

TEST(KadDht, FullBucketKeepsALivePeerAndReplacesAGoneOne) {
  DhtNode a(FastOptions(1));
  auto b = std::make_unique<DhtNode>(FastOptions(), InBucketZeroOf(a.host().Id()));
  DhtNode c(FastOptions(), InBucketZeroOf(a.host().Id()));
  const PeerId bId = b->host().Id();
  auto tablePeers = [&] {
    std::vector<PeerId> ids;
    for (const auto& p : a.Call([&] { return a.dht().RoutingTablePeers(); })) ids.push_back(p.id);
    return ids;
  };
  ASSERT_TRUE(a.Run(a.dht().AddPeer(b->Info())));
  ASSERT_TRUE(a.Run(a.dht().AddPeer(c.Info())));
  // b answers the check the full bucket starts, so it stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tablePeers(), std::vector<PeerId>{bId});

  b.reset();
  // c is seen again (a new identify, here the same call); this time b does not answer.
  ASSERT_TRUE(a.Run(a.dht().AddPeer(c.Info())));
  for (int i = 0; i < 100 && tablePeers() != std::vector<PeerId>{c.host().Id()}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tablePeers(), std::vector<PeerId>{c.host().Id()});
}

// Raw requests on one stream, as go sends them, read back frame by frame.
class KadServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MuxedStream> Open() {
    const std::vector<std::string> protocols(1, kKadProtocol);
    return asker_.Run(asker_.host().NewStream(server_.host().Id(), protocols));
  }
  Bytes Exchange(MuxedStream& s, ByteView out, bool expectReply = true) {
    return asker_.Run([](MuxedStream& s, Bytes out, bool expectReply) -> Task<Bytes> {
      co_await s.Write(out);
      if (!expectReply) co_return Bytes{};
      Bytes in;
      while (DecodeKadFrame(in).status == KadFrameStatus::kNeedMore) {
        std::uint8_t buf[4096];
        std::size_t n = co_await s.ReadSome(buf);
        if (n == 0) throw P2PError("closed");
        in.insert(in.end(), buf, buf + n);
      }
      co_return in;
    }(s, Bytes(out.begin(), out.end()), expectReply));
  }
  KadMessage Ask(MuxedStream& s, const KadMessage& m) {
    auto frame = DecodeKadFrame(Exchange(s, FrameKadMessage(m)));
    if (frame.status != KadFrameStatus::kOk) throw P2PError("bad reply");
    return *frame.message;
  }
  void SetUp() override {
    server_.Run(server_.host().Dial(asker_.Addr()));
    ASSERT_TRUE(server_.Run(server_.dht().AddPeer(neighbour_.Info())));
    ASSERT_TRUE(asker_.Run([](Host& h, Multiaddr a) -> Task<bool> {
      co_await h.Dial(a);
      co_return true;
    }(asker_.host(), server_.Addr())));
  }

  DhtNode server_{FastOptions()};
  DhtNode neighbour_{FastOptions()};
  TestNode asker_;
  Bytes key_ = RendezvousKey("velto-user:grace");
};

TEST_F(KadServerTest, AnswersSeveralRequestsOnOneStream) {
  auto s = Open();
  KadMessage ping;
  ping.type = KadMessageType::kPing;
  EXPECT_EQ(Ask(*s, ping).type, KadMessageType::kPing);

  KadMessage find;
  find.type = KadMessageType::kFindNode;
  find.key = key_;
  auto reply = Ask(*s, find);
  EXPECT_EQ(reply.type, KadMessageType::kFindNode);
  ASSERT_EQ(reply.closerPeers.size(), 1u);
  EXPECT_EQ(reply.closerPeers[0].id, neighbour_.host().Id().bytes());
  EXPECT_FALSE(reply.closerPeers[0].addrs.empty());

  // ADD_PROVIDER gets no answer; only the sender itself, with an address, is taken.
  KadMessage add;
  add.type = KadMessageType::kAddProvider;
  add.key = key_;
  add.providerPeers.push_back(
      {neighbour_.host().Id().bytes(), {neighbour_.host().ListenAddrs().at(0).ToBytes()}});
  add.providerPeers.push_back({asker_.host().Id().bytes(), {}});
  Exchange(*s, FrameKadMessage(add), false);
  KadMessage get;
  get.type = KadMessageType::kGetProviders;
  get.key = key_;
  EXPECT_TRUE(Ask(*s, get).providerPeers.empty());

  add.providerPeers = {{asker_.host().Id().bytes(), {asker_.host().ListenAddrs().at(0).ToBytes()}}};
  Exchange(*s, FrameKadMessage(add), false);
  reply = Ask(*s, get);
  ASSERT_EQ(reply.providerPeers.size(), 1u);
  EXPECT_EQ(reply.providerPeers[0].id, asker_.host().Id().bytes());
  EXPECT_EQ(reply.closerPeers.size(), 1u);
}

// Provider records whose addresses a peer made huge or deeply nested are not kept: neither one
// with an address of 50,000 /p2p-circuit parts (a request past what a request may be), nor one
// with an address just past the part limit.
TEST_F(KadServerTest, ProviderRecordsWithOversizedAddressesAreNotKept) {
  Bytes circuits = asker_.host().ListenAddrs().at(0).ToBytes();
  for (int i = 0; i < 50000; ++i) Append(circuits, FromHex("a202"));
  Bytes nested = asker_.host().ListenAddrs().at(0).ToBytes();
  for (std::size_t i = 2; i <= kMaxMultiaddrParts; ++i) Append(nested, FromHex("a202"));
  for (const Bytes& addr : {circuits, nested}) {
    KadMessage add;
    add.type = KadMessageType::kAddProvider;
    add.key = key_;
    add.providerPeers = {{asker_.host().Id().bytes(), {addr}}};
    auto s = Open();
    Exchange(*s, FrameKadMessage(add), false);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  KadMessage get;
  get.type = KadMessageType::kGetProviders;
  get.key = key_;
  auto s = Open();
  EXPECT_TRUE(Ask(*s, get).providerPeers.empty());
}

TEST_F(KadServerTest, MalformedInputResetsTheStreamAndTheServerGoesOn) {
  Bytes oversized;
  AppendUvarint(oversized, kKadMaxMessage + 1);
  for (const Bytes& bad :
       {FromHex("020809"), FromHex("ffffffffffffffffff01"), oversized, FromHex("0312056162")}) {
    auto s = Open();
    EXPECT_THROW(Exchange(*s, bad), P2PError) << ToHex(bad);
  }
  // A request cut short by the close of the stream gets no answer either.
  auto cut = Open();
  asker_.Run([](MuxedStream& s) -> Task<> {
    co_await s.Write(FromHex("0a0804"));
    s.CloseWrite();
  }(*cut));
  EXPECT_THROW(Exchange(*cut, {}), P2PError);

  auto s = Open();
  KadMessage ping;
  ping.type = KadMessageType::kPing;
  EXPECT_EQ(Ask(*s, ping).type, KadMessageType::kPing);
}

}  // namespace
}  // namespace velto::p2p::testing
