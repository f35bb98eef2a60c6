// The circuit relay client: reservations on a js-libp2p relay and circuits through it in both
// directions, and against relays of our own that answer what a test scripts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "js_peer.hpp"
#include "mesh/circuit_relay_client.hpp"
#include "mesh/circuit_transport.hpp"
#include "mesh/identity_key.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/varint.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

// Default limit for Eventually. A poll ends as soon as its condition holds, so the full ten
// seconds are spent only when a test is about to fail.
constexpr auto kWait = std::chrono::seconds(10);
// An hour, far beyond the waits in these tests, so that a learnt address does not lapse in the
// middle of one.
constexpr auto kAddrTtl = std::chrono::seconds(3600);

// One of our nodes with the relay client started.
class RelayClientNode {
 public:
  explicit RelayClientNode(HostOptions options = TestNode::LoopbackOptions()) : node_(options) {
    // The client is created and started on the node's loop. Call hands back the pointer, so the
    // client is already running when the constructor returns.
    client_ = node_.io().Call([this] {
      auto c = CircuitRelayClient::Create(node_.host().shared_from_this());
      c->Start();
      return c;
    });
  }
  ~RelayClientNode() {
    // Stopping and dropping the client both happen on the loop while node_ still exists. Left to
    // the member destructors, this reference would be released on the test's thread instead.
    node_.io().Call([this] {
      client_->Stop();
      client_.reset();
    });
  }

  TestNode& node() { return node_; }
  Host& host() { return node_.host(); }
  const PeerId& id() { return node_.host().Id(); }
  // Runs `f` on the node's loop and returns its result. Tests go through it to read host and
  // client state that the loop also changes.
  template <typename F>
  auto Call(F f) {
    return node_.io().Call(std::move(f));
  }
  template <typename T>
  T Run(Task<T> task) {
    return node_.Run(std::move(task));
  }

  // Only fills the peer store, without dialling. Capturing by reference works because Call
  // finishes before the arguments go out of scope.
  void Learn(const PeerId& peer, const Multiaddr& addr) {
    Call([&] { host().peerStore().AddAddrs(peer, {addr}, kAddrTtl); });
  }
  // Reserves on the relay at `addr` and returns the relayed addresses.
  std::vector<Multiaddr> ReserveAt(const Multiaddr& addr) {
    // `addr` must end in the relay's peer ID, since the optional is dereferenced unchecked.
    PeerId relay = *addr.Peer();
    Learn(relay, addr);
    // A refused or failed reservation throws here, so the addresses below are read only after a
    // success. The error tests rely on this by wrapping ReserveAt in ErrorOf.
    Run(client_->Reserve(relay));
    return Call([&] { return client_->RelayedAddrs(); });
  }
  std::vector<Multiaddr> RelayedAddrs() {
    return Call([&] { return client_->RelayedAddrs(); });
  }
  CircuitRelayClient& client() { return *client_; }

 private:
  TestNode node_;
  std::shared_ptr<CircuitRelayClient> client_;
};

// Polls `pred` on the loop until it holds or `timeout` passes.
template <typename F>
bool Eventually(IoThread& io, F pred, std::chrono::milliseconds timeout = kWait) {
  // The sleep is on the calling thread, which leaves the loop free to make progress between polls.
  // With the default ten seconds and 50 ms pauses there are at most about 200 polls. `pred` itself
  // runs on the loop, so it reads the host directly rather than through Call.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (io.Call(pred)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Turns the outcome into text that a test can search. "no error" contains none of the expected
// messages, so a call that wrongly succeeds fails the search too, and the text is then printed.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const P2PError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a P2PError: ") + e.what();
  }
  return "no error";
}

// Asks the relay for its own list, so a test can compare the relay's view with what the client
// believes it holds.
bool HasReservation(JsPeer& relay, const PeerId& peer) {
  auto r = relay.Command({{"cmd", "reservations"}});
  for (auto& p : r["peers"])
    if (p == peer.ToString()) return true;
  return false;
}

// A loopback port whose accept queue is full: connects to it hang until their time-out.
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one. getsockname then writes it back into `sin`,
    // which serves both for port_ and for the filler's connect.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(sin.sin_port);
    // With a backlog of zero, this one connection, which is never accepted, takes up the queue. It
    // has to stay open as long as the listener does, or later connects could get through.
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&sin), len) != 0)
      throw std::runtime_error("cannot fill the accept queue");
  }
  ~SilentListener() {
    close(filler_);
    close(listener_);
  }
  Multiaddr Addr() const { return Multiaddr::Tcp("127.0.0.1", port_); }

 private:
  int listener_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

// The first address js reports. Callers take the peer ID out of it, so it has to include one; `at`
// throws if js listed no address.
Multiaddr JsAddr(const JsPeer& js) {
  return *Multiaddr::Parse(js.addrs().at(0));
}

TEST(RelayInterop, ReservesOnJsRelayAndIsReachedThroughIt) {
  JsPeer relay({"--relay-server"});
  RelayClientNode a, b, c;
  // This has to come before the reservation: the check on C's peer store further down is about an
  // update sent over an existing connection.
  c.Run(c.host().Dial(a.node().Addr()));
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_EQ(relayed.size(), 1u);
  // The relayed address names the relay but not A. Whoever dials it has to append A's ID with
  // WithPeer, as B does below.
  EXPECT_EQ(relayed[0].ToString(), relay.addrs().at(0) + "/p2p-circuit");
  EXPECT_TRUE(HasReservation(relay, a.id()));
  // What identify tells others, and what the manager logs.
  auto listen = a.Call([&] { return a.host().ListenAddrs(); });
  EXPECT_NE(std::find(listen.begin(), listen.end(), relayed[0]), listen.end());

  Bytes data = Pattern(20000);
  auto conn = b.Run(b.host().Dial(relayed[0].WithPeer(a.id())));
  EXPECT_TRUE(IsCircuitAddr(conn->remoteAddr));
  EXPECT_EQ(conn->remotePeer, a.id());
  // The sink answers with the size and hash of what it received, so matching both shows that all
  // 20000 bytes crossed the circuit unchanged and in order.
  auto reply = nlohmann::json::parse(b.Run(SendToSink(b.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_EQ(reply["sha256"], Sha256Hex(data));

  // C was connected before the reservation: identify push told it the relayed address.
  auto learnt = [&] {
    auto addrs = c.host().peerStore().Addrs(a.id());
    return std::find(addrs.begin(), addrs.end(), relayed[0]) != addrs.end();
  };
  EXPECT_TRUE(Eventually(c.node().io(), learnt));

  // A sees B itself (proved by Noise) on an inbound circuit, not the relay.
  auto inbound = a.Call([&] { return a.host().ConnectionTo(b.id()); });
  ASSERT_TRUE(inbound);
  EXPECT_FALSE(inbound->outbound);
  EXPECT_TRUE(IsCircuitAddr(inbound->remoteAddr));
}

TEST(RelayInterop, JsNodeDialsOurNodeThroughJsRelay) {
  JsPeer relay({"--relay-server"});
  JsPeer dialer({"--relay-client"});
  RelayClientNode a;
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_FALSE(relayed.empty());

  // Only the size goes into the command, so js makes up the bytes itself. The hash matches only if
  // its pattern is the same as our Pattern.
  const std::size_t size = 30000;
  auto reply = dialer.Command(
      {{"cmd", "relay-sink"}, {"addr", relayed[0].WithPeer(a.id()).ToString()}, {"size", size}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["result"]["size"], size);
  EXPECT_EQ(reply["result"]["sha256"], Sha256Hex(Pattern(size)));
  EXPECT_EQ(reply["relayed"], true);
  auto inbound = a.Call([&] { return a.host().ConnectionTo(*PeerId::Parse(dialer.id())); });
  ASSERT_TRUE(inbound);
  EXPECT_TRUE(IsCircuitAddr(inbound->remoteAddr));
}

TEST(RelayInterop, OurNodeDialsJsNodeReservedOnJsRelay) {
  JsPeer relay({"--relay-server"});
  // Listening on the relay's circuit address makes js reserve there before it reports ready.
  JsPeer listener({"--relay-client", "--listen", relay.addrs().at(0) + "/p2p-circuit"});
  RelayClientNode b;
  std::string addr;
  // js may list other addresses beside the relayed one, so pick by content. An empty result means
  // that no reservation was made.
  for (const auto& a : listener.addrs())
    if (a.find("/p2p-circuit") != std::string::npos) addr = a;
  ASSERT_FALSE(addr.empty()) << "js did not reserve";

  Bytes data = Pattern(10000);
  b.Run(b.host().Dial(*Multiaddr::Parse(addr)));
  auto reply =
      nlohmann::json::parse(b.Run(SendToSink(b.host(), *PeerId::Parse(listener.id()), data)));
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_EQ(reply["sha256"], Sha256Hex(data));
}

TEST(RelayInterop, RefusalsAreClearErrors) {
  // With room for zero reservations, this relay turns down even the first request.
  JsPeer full({"--relay-server", "--relay-max-reservations", "0"});
  RelayClientNode a, b;
  std::string err = ErrorOf([&] { a.ReserveAt(JsAddr(full)); });
  EXPECT_NE(err.find("refused the reservation: RESERVATION_REFUSED"), std::string::npos) << err;
  EXPECT_TRUE(a.RelayedAddrs().empty());

  // A holds no reservation there, so nobody reaches A through it.
  auto circuit = CircuitAddr(JsAddr(full).WithoutPeer(), *JsAddr(full).Peer()).WithPeer(a.id());
  // The circuit address is built by hand, because a refused reservation yields none. The dial gets
  // as far as the relay, whose status then has to appear in the error together with the target's
  // ID.
  err = ErrorOf([&] { b.Run(b.host().Dial(circuit)); });
  EXPECT_NE(err.find("refused the circuit to " + a.id().ToString() + ": NO_RESERVATION"),
            std::string::npos)
      << err;
}

TEST(RelayInterop, ConnectTriesDirectAddressesBeforeRelayedOnes) {
  JsPeer relay({"--relay-server"});
  RelayClientNode a, b;
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_FALSE(relayed.empty());
  auto direct = a.host().ListenAddrs().at(0);  // bound before the relay client started

  // Relayed address learnt first, direct one after: the direct one still wins.
  b.Learn(a.id(), relayed[0]);
  b.Learn(a.id(), direct);
  auto conn = b.Run(b.host().Connect(a.id()));
  EXPECT_FALSE(IsCircuitAddr(conn->remoteAddr));
  // Closing the session must also make the host forget the connection, which happens on the loop
  // some time later, hence the poll.
  b.Call([&] { conn->session->Close(); });
  ASSERT_TRUE(Eventually(b.node().io(), [&] { return !b.host().ConnectionTo(a.id()); }));

  // With only a dead direct address left, the relayed one carries the stream.
  RelayClientNode c;
  // Port 1 on loopback normally has no listener, so this connect is refused quickly, unlike the
  // silent listener below, which leaves it hanging.
  c.Learn(a.id(), Multiaddr::Tcp("127.0.0.1", 1));
  c.Learn(a.id(), relayed[0]);
  Bytes data = Pattern(5000);
  auto reply = nlohmann::json::parse(c.Run(SendToSink(c.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_TRUE(IsCircuitAddr(c.Call([&] { return c.host().ConnectionTo(a.id())->remoteAddr; })));

  // A direct address that never answers holds the relayed way up for the shorter time-out only,
  // not the whole dial time-out.
  SilentListener silent;
  auto options = TestNode::LoopbackOptions();
  // The two limits are far apart so that the elapsed time tells which one applied. Giving up on
  // the direct address after 300 ms ends well under the 30 seconds checked below, while waiting
  // out the dial time-out would take at least 60.
  options.dialTimeout = std::chrono::seconds(60);
  options.directDialTimeoutBesideRelay = std::chrono::milliseconds(300);
  RelayClientNode d(options);
  d.Learn(a.id(), silent.Addr());
  d.Learn(a.id(), relayed[0]);
  auto start = std::chrono::steady_clock::now();
  reply = nlohmann::json::parse(d.Run(SendToSink(d.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(RelayInterop, ReservesAgainWhenTheRelayConnectionDrops) {
  JsPeer relay({"--relay-server"});
  RelayClientNode a, b;
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_FALSE(relayed.empty());
  PeerId relayId = *JsAddr(relay).Peer();
  // Kept so that the poll below can tell a new connection from the one the relay is about to drop.
  auto first = a.Call([&] { return a.host().ConnectionTo(relayId); });

  auto hangup = relay.Command({{"cmd", "hangup"}, {"peer", a.id().ToString()}});
  ASSERT_TRUE(hangup["ok"]) << hangup.dump();
  // Both conditions are needed. Just after the hangup A may still hold the old connection and its
  // addresses, so checking only that they exist could pass before anything had been renewed.
  ASSERT_TRUE(Eventually(a.node().io(), [&] {
    auto c = a.host().ConnectionTo(relayId);
    return c && c != first && !a.client().RelayedAddrs().empty();
  }));
  EXPECT_TRUE(HasReservation(relay, a.id()));
  Bytes data = Pattern(1000);
  b.Learn(a.id(), relayed[0]);
  auto reply = nlohmann::json::parse(b.Run(SendToSink(b.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
}

TEST(RelayInterop, RefreshesTheReservationBeforeItExpires) {
  // Reservations of three seconds: without a refresh A is unreachable after them.
  JsPeer relay({"--relay-server", "--relay-ttl-ms", "3000"});
  RelayClientNode a, b;
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_FALSE(relayed.empty());
  // 4.5 seconds is one and a half lifetimes. The first reservation ran out at about 3 seconds, so
  // one that is still listed now must have been renewed.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(HasReservation(relay, a.id()));
  EXPECT_EQ(a.RelayedAddrs(), relayed);
  b.Learn(a.id(), relayed[0]);
  Bytes data = Pattern(1000);
  auto reply = nlohmann::json::parse(b.Run(SendToSink(b.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
}

TEST(RelayInterop, KnowsIdentifiedRelaysAndThatLoopbackNeedsOne) {
  JsPeer relay({"--relay-server"});
  JsPeer plain;
  TestNode node;
  node.Run(node.host().Dial(JsAddr(relay)));
  node.Run(node.host().Dial(JsAddr(plain)));
  auto identified = [&] {
    return node.io().Call([&] {
      // The loop alone would pass with no connections at all, so the count of two is checked as
      // well.
      for (const auto& c : node.host().Connections())
        if (!c->identified) return false;
      return node.host().Connections().size() == 2;
    });
  };
  // At most 200 pauses of 20 ms, about four seconds, for both identify exchanges to finish.
  for (int i = 0; i < 200 && !identified(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(identified());

  // Started after both were identified: it still knows the relay, and only the relay.
  auto client = node.io().Call([&] {
    auto c = CircuitRelayClient::Create(node.host().shared_from_this());
    c->Start();
    return c;
  });
  // Comparing with a list of exactly one entry also shows that the plain js node was not taken for
  // a relay.
  EXPECT_EQ(node.io().Call([&] { return client->KnownRelays(); }),
            std::vector<PeerId>{*JsAddr(relay).Peer()});
  EXPECT_TRUE(node.io().Call([&] { return client->NeedsRelay(); }));
  // As in RelayClientNode, the client is stopped and released on the loop, before `node` goes
  // away.
  node.io().Call([&] {
    client->Stop();
    client.reset();
  });
}

// A node of ours posing as a relay: every hop request gets `answer` (bytes as they go on the
// stream, prefix included); an empty answer closes at once, `silent` never answers.
class ScriptedRelay {
 public:
  ScriptedRelay() {
    node_.io().Call([this] {
      node_.host().SetStreamHandler(
          kRelayHopProtocol, [this](std::shared_ptr<MuxedStream> s) -> Task<> {
            // The request is read in full before any answer goes out, so the client has finished
            // asking when the scripted bytes arrive.
            Bytes body = co_await ReadRelayMessage(*s);
            auto request = HopMessage::Decode(body);
            if (request) requests_.push_back(*request);
            if (silent_) {
              // Five seconds is ten times the 500 ms of QuickOptions, so the client has given up
              // long before this handler goes on.
              asio::steady_timer wait(node_.host().executor(), std::chrono::seconds(5));
              co_await wait.async_wait(asio::use_awaitable);
            }
            co_await s->Write(answer_);
            s->CloseWrite();
          });
    });
  }
  // Swapped on the loop, where the handler also reads it, so no lock is needed. The answer stays
  // in force for every later request until the next call.
  void Answer(Bytes answer, bool silent = false) {
    node_.io().Call([&] {
      answer_ = std::move(answer);
      silent_ = silent;
    });
  }
  Multiaddr Addr() const { return node_.Addr(); }
  PeerId id() { return node_.host().Id(); }
  // Builds the address without any reservation, so tests can dial a circuit to a peer that this
  // relay has never met.
  Multiaddr CircuitTo(const PeerId& target) const {
    return CircuitAddr(node_.Addr().WithoutPeer(), *node_.Addr().Peer()).WithPeer(target);
  }
  TestNode& node() { return node_; }

 private:
  TestNode node_;
  Bytes answer_;
  bool silent_ = false;
  std::vector<HopMessage> requests_;
};

Bytes Framed(const HopMessage& m) {
  return FrameRelayMessage(m.Encode());
}
Bytes StatusAnswer(RelayStatus status) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = status;
  return Framed(m);
}
Bytes ReservationAnswer(const Multiaddr& relayAddr) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = RelayStatus::kOk;
  // The expiry goes on the wire as whole seconds since the Unix epoch. An hour ahead keeps the
  // reservation valid for the length of a test.
  auto expire = std::chrono::system_clock::now() + std::chrono::hours(1);
  m.reservation = RelayReservation{
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count()),
      {relayAddr.ToBytes()},
      {}};
  return Framed(m);
}

// Short limits so that the case without an answer ends after half a second. They must stay below
// the five seconds for which a silent ScriptedRelay holds its stream.
HostOptions QuickOptions() {
  auto o = TestNode::LoopbackOptions();
  o.dialTimeout = std::chrono::milliseconds(500);
  o.negotiateTimeout = std::chrono::milliseconds(500);
  return o;
}

TEST(RelayClient, BadRelayAnswersAreClearErrors) {
  // Well-formed, but the wrong kind of message for an answer. It gets past decoding and has to be
  // caught by the check on the type.
  HopMessage connectType;
  connectType.type = HopMessage::Type::kConnect;
  // Only the length prefix, with no payload after it: 5000 is encoded as the bytes 88 27. The
  // refusal therefore has to come from the announced length.
  Bytes tooLong;
  AppendUvarint(tooLong, 5000);
  struct Case {
    const char* name;
    Bytes answer;
    bool silent;
    std::string reserveError;
    std::string connectError;  // empty: not a case for CONNECT
  };
  const Case cases[] = {
      {"refused", StatusAnswer(RelayStatus::kReservationRefused), false,
       "refused the reservation: RESERVATION_REFUSED", "RESERVATION_REFUSED"},
      {"permission denied", StatusAnswer(RelayStatus::kPermissionDenied), false,
       "refused the reservation: PERMISSION_DENIED", "PERMISSION_DENIED"},
      {"unknown status", StatusAnswer(static_cast<RelayStatus>(999)), false, "status 999",
       "status 999"},
      {"not a status", Framed(connectType), false, "malformed answer to RESERVE",
       "malformed answer to CONNECT"},
      {"not protobuf", FrameRelayMessage(FromHex("ffff")), false, "malformed answer to RESERVE",
       "malformed answer to CONNECT"},
      {"OK without a reservation", StatusAnswer(RelayStatus::kOk), false,
       "accepted without a reservation", ""},
      {"over 4096 bytes", tooLong, false, "exceeds 4096", "exceeds 4096"},
      {"closed without an answer", {}, false, "stream ended early", "stream ended early"},
      {"no answer", {}, true, "no answer to RESERVE in time", "no answer to CONNECT in time"},
  };
  // One relay and one client serve all the cases, so a failed request must leave nothing behind
  // that spoils the next one.
  ScriptedRelay relay;
  RelayClientNode a(QuickOptions());
  PeerId target = Ed25519Identity::Generate().Id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Answer(c.answer, c.silent);
    std::string err = ErrorOf([&] { a.ReserveAt(relay.Addr()); });
    EXPECT_NE(err.find(c.reserveError), std::string::npos) << err;
    EXPECT_TRUE(a.RelayedAddrs().empty());
    // A bare OK lacks something only as an answer to RESERVE. For CONNECT it means success, so
    // there is no error to look for.
    if (c.connectError.empty()) continue;
    err = ErrorOf([&] { a.Run(a.host().Dial(relay.CircuitTo(target))); });
    EXPECT_NE(err.find(c.connectError), std::string::npos) << err;
  }
}

TEST(RelayClient, AdvertisesOnlyPublicRelayAddressesWhenThereAreAny) {
  ScriptedRelay relay;
  RelayClientNode a;
  auto answer = [&](std::vector<std::string> addrs) {
    HopMessage m;
    m.type = HopMessage::Type::kStatus;
    m.status = RelayStatus::kOk;
    m.reservation = RelayReservation{4102444800 /* 2100 */, {}, {}};
    for (const auto& t : addrs) m.reservation->addrs.push_back(Multiaddr::Parse(t)->ToBytes());
    relay.Answer(Framed(m));
  };
  // Reserves anew on each call. The exact comparisons below thus also show that a new reservation
  // replaces the earlier addresses instead of adding to them.
  auto relayedTexts = [&] {
    std::vector<std::string> out;
    for (const auto& m : a.ReserveAt(relay.Addr())) out.push_back(m.ToString());
    return out;
  };
  const std::string circuit = "/p2p/" + relay.id().ToString() + "/p2p-circuit";
  // Of these four, the loopback and 10.x addresses are dropped. The public IP and the DNS name
  // stay, in the order in which the relay gave them.
  answer({"/ip4/127.0.0.1/tcp/4001", "/ip4/203.0.113.7/tcp/4001", "/ip4/10.1.2.3/tcp/4001",
          "/dns4/relay.example/tcp/443"});
  EXPECT_EQ(relayedTexts(), (std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001" + circuit,
                                                      "/dns4/relay.example/tcp/443" + circuit}));
  // Private only (a relay on the same network): those are the way in.
  answer({"/ip4/127.0.0.1/tcp/4001", "/ip4/10.1.2.3/tcp/4001"});
  EXPECT_EQ(relayedTexts(), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001" + circuit,
                                                      "/ip4/10.1.2.3/tcp/4001" + circuit}));
  // Addresses of another peer, and circuits, are not the relay's own.
  answer({"/ip4/203.0.113.7/tcp/4001/p2p/" + a.id().ToString(),
          "/ip4/203.0.113.8/tcp/4001/p2p/" + relay.id().ToString() + "/p2p-circuit"});
  // Both entries are discarded, which leaves none from the relay. The client then falls back to
  // the address at which it reached the relay.
  EXPECT_EQ(relayedTexts(),
            std::vector<std::string>{relay.Addr().WithoutPeer().ToString() + circuit});
}

TEST(RelayClient, StopWithdrawsRelayedAddressesAndCircuits) {
  ScriptedRelay relay;
  relay.Answer(ReservationAnswer(relay.Addr()));
  RelayClientNode a;
  auto relayed = a.ReserveAt(relay.Addr());
  ASSERT_EQ(relayed.size(), 1u);
  // The destructor of RelayClientNode calls Stop once more, so Stop has to bear a second call.
  a.Call([&] { a.client().Stop(); });
  EXPECT_TRUE(a.RelayedAddrs().empty());
  auto listen = a.Call([&] { return a.host().ListenAddrs(); });
  EXPECT_EQ(std::find(listen.begin(), listen.end(), relayed[0]), listen.end());
  // The stop protocol must go as well, or a relay could still bring in circuits after the client
  // has stopped.
  auto protocols = a.Call([&] { return a.host().Protocols(); });
  EXPECT_EQ(std::find(protocols.begin(), protocols.end(), kRelayStopProtocol), protocols.end());
  std::string err =
      ErrorOf([&] { a.Run(a.host().Dial(relay.CircuitTo(Ed25519Identity::Generate().Id()))); });
  // The relay would still answer OK to a hop request, so this error has to come from the node
  // itself, which no longer has a transport for circuit addresses.
  EXPECT_NE(err.find("no relay transport"), std::string::npos) << err;
}

// What a relay that brings us a circuit gets back on the stop stream.
Task<std::optional<StopMessage>> SendStop(Host& relay, PeerId to, Bytes request,
                                          std::shared_ptr<MuxedStream>* keep = nullptr) {
  // Uses the connection the client already has with the relay and does not dial. `to` and
  // `request` are taken by value so that they live in the coroutine across its suspensions;
  // `relay` must outlive the task.
  auto conn = relay.ConnectionTo(to);
  if (!conn) throw P2PError("relay has no connection to the client");
  auto stream = conn->session->OpenStream();
  const std::vector<std::string> stop(1, kRelayStopProtocol);
  co_await SelectProtocol(*stream, stop);
  co_await stream->Write(request);
  Bytes body = co_await ReadRelayMessage(*stream);
  auto reply = StopMessage::Decode(body);
  // After an OK the same stream carries the circuit, so a caller who wants to go on with it takes
  // a reference here.
  if (keep) *keep = stream;
  co_return reply;
}

// Takes raw bytes rather than a PeerId, so that a test can also send an ID that would not parse,
// such as 1, 2, 3.
Bytes StopConnect(const Bytes& peerId) {
  StopMessage m;
  m.type = StopMessage::Type::kConnect;
  m.peer = RelayPeer{peerId, {}};
  return FrameRelayMessage(m.Encode());
}

TEST(RelayClient, AnswersStopRequestsOnlyForReservedRelays) {
  ScriptedRelay relay, stranger;
  relay.Answer(ReservationAnswer(relay.Addr()));
  RelayClientNode a;
  ASSERT_EQ(a.ReserveAt(relay.Addr()).size(), 1u);
  a.Run(a.host().Dial(stranger.Addr()));  // connected, but no reservation there

  StopMessage statusMsg;
  statusMsg.type = StopMessage::Type::kStatus;
  statusMsg.status = RelayStatus::kOk;
  StopMessage noPeer;
  noPeer.type = StopMessage::Type::kConnect;
  // A valid ID, so that the missing reservation is the only reason left to refuse the stranger's
  // request.
  Bytes caller = Ed25519Identity::Generate().Id().bytes();
  struct Case {
    const char* name;
    ScriptedRelay* from;
    Bytes request;
    RelayStatus expected;
  };
  const Case cases[] = {
      {"STATUS instead of CONNECT", &relay, FrameRelayMessage(statusMsg.Encode()),
       RelayStatus::kUnexpectedMessage},
      {"CONNECT without a peer", &relay, FrameRelayMessage(noPeer.Encode()),
       RelayStatus::kMalformedMessage},
      {"peer ID that is no multihash", &relay, StopConnect(Bytes{1, 2, 3}),
       RelayStatus::kMalformedMessage},
      {"not protobuf", &relay, FrameRelayMessage(FromHex("ffff")), RelayStatus::kMalformedMessage},
      {"CONNECT naming ourselves", &relay, StopConnect(a.id().bytes()),
       RelayStatus::kPermissionDenied},
      {"relay we hold no reservation with", &stranger, StopConnect(caller),
       RelayStatus::kPermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request opens a new stream on the same connection. A refusal must not cost the relay
    // that connection, or SendStop would throw in the next case.
    auto reply = c.from->node().Run(SendStop(c.from->node().host(), a.id(), c.request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, StopMessage::Type::kStatus);
    EXPECT_EQ(reply->status, c.expected);
  }
}

TEST(RelayClient, TakesACircuitOnlyFromThePeerTheRelayNames) {
  ScriptedRelay relay;
  relay.Answer(ReservationAnswer(relay.Addr()));
  RelayClientNode a;
  ASSERT_EQ(a.ReserveAt(relay.Addr()).size(), 1u);
  auto& rh = relay.node().host();

  // The relay plays the caller's part of the circuit itself, with the caller's identity.
  auto call = [&](const Ed25519Identity& named, const Ed25519Identity& proved) {
    // The inner lambda is a coroutine that reaches its captures through the closure. The closure
    // is a temporary that lasts until the end of this statement, and Run returns only when the
    // task is done, so the references hold.
    return relay.node().Run([&]() -> Task<std::shared_ptr<YamuxSession>> {
      std::shared_ptr<MuxedStream> stream;
      // The relay announces `named`, while the handshake below proves `proved`. The client has to
      // compare the two.
      Bytes request = StopConnect(named.Id().bytes());
      auto reply = co_await SendStop(rh, a.id(), std::move(request), &stream);
      if (!reply || reply->status != RelayStatus::kOk) throw P2PError("stop refused");
      // From the OK onwards the stop stream is a plain byte pipe, and the connection upgrade runs
      // over it as it would over a socket.
      std::unique_ptr<ByteStream> pipe = std::make_unique<CircuitStream>(stream);
      const asio::any_io_executor ex = rh.executor();
      const std::optional<PeerId> expected = a.id();
      auto up =
          co_await UpgradeOutbound(std::move(pipe), ex, proved, expected, std::chrono::seconds(5));
      // The caller's side needs no streams here, so any that the client opens are reset and the
      // reason for closing is ignored.
      up.session->Start([](std::shared_ptr<MuxedStream> s) { s->Reset(); },
                        [](const std::string&) {});
      co_return up.session;
    }());
  };

  auto honest = Ed25519Identity::Generate();
  auto session = call(honest, honest);
  ASSERT_TRUE(
      Eventually(a.node().io(), [&] { return a.host().ConnectionTo(honest.Id()) != nullptr; }));
  auto conn = a.Call([&] { return a.host().ConnectionTo(honest.Id()); });
  EXPECT_FALSE(conn->outbound);
  // The remote address names only the way through the relay. The caller's own ID is held by the
  // connection, not by this address.
  EXPECT_EQ(conn->remoteAddr, CircuitAddr(relay.Addr().WithoutPeer(), relay.id()));

  auto named = Ed25519Identity::Generate(), impostor = Ed25519Identity::Generate();
  // The upgrade itself succeeds from the caller's side, or `call` would throw. The mismatch shows
  // only afterwards, when the client closes the session, so the test waits for that.
  auto lying = call(named, impostor);
  ASSERT_TRUE(Eventually(relay.node().io(), [&] { return lying->closed(); }));
  // Checked once the session is closed, when the client has made its decision. Neither the proved
  // nor the announced identity may have gained a connection.
  EXPECT_FALSE(a.Call([&] { return a.host().ConnectionTo(impostor.Id()); }));
  EXPECT_FALSE(a.Call([&] { return a.host().ConnectionTo(named.Id()); }));
  // The sessions belong to the relay node's loop, so they are closed there.
  relay.node().io().Call([&] {
    session->Close();
    lying->Close();
  });
}

}  // namespace
}  // namespace velto::p2p::testing
