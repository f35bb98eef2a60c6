#include "mesh/p2p_manager.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "common/log.hpp"
#include "mesh/byte_stream.hpp"
#include "mesh/circuit_relay_client.hpp"
#include "mesh/deadline.hpp"
#include "mesh/dnsaddr_resolver.hpp"
#include "mesh/host.hpp"
#include "mesh/kad_dht.hpp"
#include "mesh/mdns_discovery.hpp"
#include "mesh/rendezvous.hpp"
#include "mesh/signal_protocol.hpp"

namespace velto::p2p {
namespace {

constexpr char kHopProtocol[] = "/libp2p/circuit/relay/0.2.0/hop";

bool ListsProtocol(const Connection& conn, std::string_view protocol) {
  if (!conn.identified) return false;
  for (const auto& p : conn.identified->protocols)
    if (p == protocol) return true;
  return false;
}

}  // namespace

std::vector<std::string> DefaultBootstrapPeers() {
  return {
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  };
}

// The receiver of local-network discoveries.
struct mdnsNotifee {
  std::shared_ptr<Host> h;
  std::shared_ptr<KadDht> dht;
  std::chrono::milliseconds dialTimeout;

  // Connects in the background within the time-out, so a peer that takes the connection and
  // never answers holds a dial slot no longer than that; a node that speaks the DHT joins it.
  void HandlePeerFound(const PeerInfo& peer) {
    asio::co_spawn(
        h->executor(),
        [h = h, dht = dht, peer, limit = dialTimeout]() -> Task<> {
          try {
            if (peer.id == h->Id()) co_return;
            h->peerStore().AddAddrs(peer.id, peer.addrs, std::chrono::seconds(3600));
            co_await h->Connect(peer.id, limit);
            co_await dht->AddPeer(peer);  // connected: waits only for identify
          } catch (const std::exception&) {
          }
        },
        asio::detached);
  }
};

class MeshNode;

// The senders waiting for one node, in order; the first of them is sending.
struct SendLine {
  explicit SendLine(asio::any_io_executor ex) : signal(ex) {}
  std::deque<std::uint64_t> waiting;
  std::uint64_t next = 0;
  AsyncSignal signal;
};

// The right to send the next frame to one node; passed on when it goes (on the loop).
class SendTurn {
 public:
  SendTurn(std::weak_ptr<MeshNode> node, PeerId peer, std::shared_ptr<SendLine> line)
      : node_(std::move(node)), peer_(std::move(peer)), line_(std::move(line)) {}
  ~SendTurn();
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;

 private:
  std::weak_ptr<MeshNode> node_;
  PeerId peer_;
  std::shared_ptr<SendLine> line_;
};

// The manager's state; lives on the manager's loop and is only touched there.
class MeshNode : public std::enable_shared_from_this<MeshNode> {
 public:
  MeshNode(asio::any_io_executor ex, std::string user, P2PManagerOptions options)
      : ex_(ex),
        Username(std::move(user)),
        options_(std::move(options)),
        announceTicker(ex),
        bootstrapped_(ex) {}

  void Start(Ed25519Identity identity) {
    HostOptions hostOptions;
    hostOptions.listenAddrs = options_.listenAddrs;
    Host = Host::Create(ex_, std::move(identity), hostOptions);
    Host->Start();
    relay_ = CircuitRelayClient::Create(Host);
    relay_->Start();
    KadOptions kadOptions;
    kadOptions.serverMode = options_.dhtServerMode;
    DHT = KadDht::Create(Host, kadOptions);
    DHT->Start();
    std::weak_ptr<MeshNode> weak = weak_from_this();
    Host->OnIdentified([weak](const std::shared_ptr<Connection>& conn) {
      auto self = weak.lock();
      if (!self) return;
      self->MaybeReserve(conn);
      if (ListsProtocol(*conn, kKadProtocol)) self->ReannounceIfFailed();
    });

    StartBootstrap();

    if (options_.mdns) {
      mdnsNotifee notifee{Host, DHT, options_.mdnsDialTimeout};
      MdnsOptions mdnsOptions;
      mdnsOptions.serviceName = options_.mdnsServiceName;
      mdnsOptions.queryInterval = options_.mdnsQueryInterval;
      std::weak_ptr<p2p::Host> host = Host;
      mdns_ = MdnsDiscovery::Create(
          ex_, Host->Id(),
          [host] {
            auto h = host.lock();
            return h ? h->ListenAddrs() : std::vector<Multiaddr>{};
          },
          [notifee](const PeerId& peer, std::vector<Multiaddr> addrs) mutable {
            notifee.HandlePeerFound(PeerInfo{peer, std::move(addrs)});
          },
          mdnsOptions);
      try {
        mdns_->Start();
      } catch (const std::exception& e) {
        Logf("[P2P] mDNS start error: %s", e.what());
        mdns_.reset();
      }
    }

    const std::string id = Host->Id().ToString();
    Logf("[P2P] Host ID: %s", id.c_str());
    for (const auto& addr : Host->ListenAddrs())
      Logf("[P2P] Listening on: %s/p2p/%s", addr.ToString().c_str(), id.c_str());
  }

  void Stop() {
    stopped_ = true;
    announceTicker.cancel();
    bootstrapped_.Notify();
    if (mdns_) mdns_->Stop();
    if (relay_) relay_->Stop();
    if (DHT) DHT->Stop();
    if (Host) Host->Stop();
  }

  void SetStreamHandler(SignalHandler handler) {
    // Nothing vouches for what arrives on v1 but the sender's own claim, so it is served only
    // where the user asked for it.
    if (!options_.legacySignal) return;
    ServeSignal(*Host, std::move(handler));
  }

  void SetFrameHandler(FrameHandler handler) { ServeFrames(*Host, std::move(handler)); }

  void SetRendezvousNames(std::vector<std::string> names) {
    rendezvousNames_ = std::move(names);
    if (!announcing_)
      Announce();
    else
      AnnounceAgain();
  }

  // The provider records of `key` whose id is `expected`, with their addresses; the first
  // one ends the search unless `all`. Records of other nodes are ignored whatever they claim.
  Task<std::vector<Multiaddr>> LookUp(Bytes key, PeerId expected, bool all,
                                      std::chrono::milliseconds limit) {
    std::vector<Multiaddr> addrs;
    std::size_t others = 0;
    std::function<bool(const PeerInfo&)> onProvider = [&addrs, &others, &expected,
                                                       all](const PeerInfo& provider) {
      if (provider.id != expected) {
        ++others;
        return true;
      }
      for (const auto& a : provider.addrs)
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      return all;
    };
    try {
      co_await DHT->FindProviders(key, onProvider, std::min(limit, options_.lookupTimeout));
    } catch (const std::exception&) {
    }
    if (others > 0)
      Logf("[P2P] Ignored %zu provider(s) that are not %s", others, expected.ToString().c_str());
    co_return addrs;
  }

  Task<Bytes> Exchange(std::string rendezvousName, PeerId expected, Bytes payload) {
    if (expected == Host->Id()) throw P2PError("cannot send to our own node");
    if (payload.size() > kSignalFrameLimit)
      throw P2PError("a message of " + std::to_string(payload.size()) + " bytes exceeds " +
                     std::to_string(kSignalFrameLimit));
    // Finding and reaching the node share one budget, however many addresses turn out stale;
    // the exchange itself then has the send time-out.
    const auto until =
        std::chrono::steady_clock::now() + options_.lookupTimeout +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.sendTimeout);
    const auto left = [until] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now()));
    };
    // An open connection, or the addresses the node is known by (mDNS, identify): both are
    // the node itself, since the handshake proves its id.
    if (co_await Reach(expected, left()))
      co_return co_await ExchangeWith(expected, std::move(payload));
    const Bytes key = RendezvousKey(rendezvousName);
    for (const bool all : {false, true}) {
      if (left().count() == 0) break;
      std::vector<Multiaddr> addrs = co_await LookUp(key, expected, all, left());
      if (addrs.empty()) break;
      Host->peerStore().AddAddrs(expected, addrs, options_.addrTtl);
      if (co_await Reach(expected, left()))
        co_return co_await ExchangeWith(expected, std::move(payload));
      // The first record may have named addresses that are not the node's; all of them next.
    }
    throw P2PError("mesh node " + expected.ToString() + " not found");
  }

  void Announce() {
    if (announcing_) return;
    announcing_ = true;
    asio::co_spawn(ex_, AnnounceLoop(shared_from_this()), asio::detached);
  }

  Task<DiscoveredPeer> DiscoverPeer(std::string user) {
    std::optional<PeerInfo> found;
    std::function<bool(const PeerInfo&)> onProvider =
        [&found, self = Host->Id()](const PeerInfo& provider) {
          if (provider.id == self) return true;
          found = provider;
          return false;
        };
    const Bytes key = RendezvousKey(kRendezvousPrefix + user);
    try {
      co_await DHT->FindProviders(key, onProvider, options_.lookupTimeout);
    } catch (const std::exception&) {
    }
    if (!found) throw P2PError("peer not found for user " + user);
    Logf("[P2P] Discovered peer %s for user %s", found->id.ToString().c_str(), user.c_str());
    co_return DiscoveredPeer{found->id, found->addrs};
  }

  // Connects to `peer` through an open connection or its stored addresses, within `limit`;
  // false when it cannot.
  Task<bool> Reach(PeerId peer, std::chrono::milliseconds limit) {
    if (Host->ConnectionTo(peer)) co_return true;
    if (Host->peerStore().Addrs(peer).empty() || limit.count() == 0) co_return false;
    try {
      co_await WithSendTimeout(ConnectTo(Host, peer), peer, limit);
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  }

  static Task<bool> ConnectTo(std::shared_ptr<p2p::Host> host, PeerId peer) {
    co_await host->Connect(peer);
    co_return true;
  }

  // The turn is held until the frame's stream is done, even when its caller stopped waiting.
  static Task<Bytes> ExchangeOn(std::shared_ptr<p2p::Host> host, PeerId peer, Bytes payload,
                                std::shared_ptr<SendTurn> turn) {
    co_return co_await ExchangeFrame(*host, peer, payload);
  }

  // Waiting for the turn and the exchange share the send time-out.
  Task<Bytes> ExchangeWith(PeerId peer, Bytes payload) {
    const auto until = std::chrono::steady_clock::now() + options_.sendTimeout;
    auto turn = co_await TakeTurn(peer, options_.sendTimeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw P2PError("no answer from " + peer.ToString());
    co_return co_await WithSendTimeout(ExchangeOn(Host, peer, std::move(payload), std::move(turn)),
                                       peer, left);
  }

  // Frames to one node go out one after another, in the order they were asked for: its receiver
  // reads only kSignalStreamsPerPeer of our streams at once and refuses the rest, so a burst
  // sent side by side loses messages. Waits at most `limit` for the turn.
  Task<std::shared_ptr<SendTurn>> TakeTurn(PeerId peer, std::chrono::milliseconds limit) {
    auto& slot = sendLines_[peer];
    if (!slot) slot = std::make_shared<SendLine>(ex_);
    std::shared_ptr<SendLine> line = slot;
    if (line->waiting.size() >= kFramesWaitingPerNode)
      throw P2PError("too many messages waiting for " + peer.ToString());
    const std::uint64_t ticket = line->next++;
    line->waiting.push_back(ticket);
    bool mine = false;
    {
      Deadline deadline(ex_, limit, [line] { line->signal.Notify(); });
      while (!(mine = line->waiting.front() == ticket) && !deadline.expired())
        co_await line->signal.Wait();
    }
    if (!mine) {
      std::erase(line->waiting, ticket);
      line->signal.Notify();
      if (line->waiting.empty()) sendLines_.erase(peer);
      throw P2PError("no answer from " + peer.ToString());
    }
    co_return std::make_shared<SendTurn>(weak_from_this(), peer, line);
  }
  void PassTurn(const PeerId& peer, const std::shared_ptr<SendLine>& line) {
    line->waiting.pop_front();
    line->signal.Notify();
    if (line->waiting.empty()) sendLines_.erase(peer);
  }

  // Runs `task` on the loop; the caller waits at most `limit` for it, so a peer that accepts
  // the connection and then goes quiet cannot hold the caller (the core's executor) for good.
  // Throws "no answer from <peer>" then. The task owns its arguments, so it may run on after.
  template <typename T>
  Task<T> WithSendTimeout(Task<T> task, PeerId peer, std::chrono::milliseconds limit) {
    struct Attempt {
      explicit Attempt(asio::any_io_executor ex) : signal(ex) {}
      bool done = false;
      std::optional<T> value;
      std::exception_ptr error;
      AsyncSignal signal;
    };
    auto attempt = std::make_shared<Attempt>(ex_);
    asio::co_spawn(ex_, std::move(task), [attempt](std::exception_ptr error, T value) {
      if (attempt->done) return;
      if (error)
        attempt->error = error;
      else
        attempt->value.emplace(std::move(value));
      attempt->done = true;
      attempt->signal.Notify();
    });
    bool timedOut = false;
    {
      Deadline deadline(ex_, limit, [attempt] {
        attempt->done = true;
        attempt->signal.Notify();
      });
      while (!attempt->done) co_await attempt->signal.Wait();
      timedOut = deadline.expired();
    }
    if (timedOut) throw P2PError("no answer from " + peer.ToString());
    if (attempt->error) std::rethrow_exception(attempt->error);
    co_return std::move(*attempt->value);
  }

  Task<> SendSignal(std::string user, Bytes message) {
    DiscoveredPeer peer = co_await DiscoverPeer(user);
    Host->peerStore().AddAddrs(peer.id, peer.addrs, options_.addrTtl);
    // The caller (the core's executor) waits for this, so a peer that accepts the connection
    // and then goes quiet must not hold it for good.
    struct Send {
      explicit Send(asio::any_io_executor ex) : signal(ex) {}
      bool done = false;
      std::exception_ptr error;
      AsyncSignal signal;
    };
    auto send = std::make_shared<Send>(ex_);
    asio::co_spawn(
        ex_,
        [host = Host, id = peer.id, message = std::move(message)]() -> Task<> {
          const ByteView bytes(message);
          co_await p2p::SendSignal(*host, id, bytes);
        },
        [send](std::exception_ptr error) {
          if (send->done) return;
          send->error = error;
          send->done = true;
          send->signal.Notify();
        });
    bool timedOut = false;
    {
      Deadline deadline(ex_, options_.sendTimeout, [send] {
        send->done = true;
        send->signal.Notify();
      });
      while (!send->done) co_await send->signal.Wait();
      timedOut = deadline.expired();
    }
    if (timedOut) throw P2PError("no answer from " + peer.id.ToString());
    if (send->error) std::rethrow_exception(send->error);
  }

  std::shared_ptr<p2p::Host> Host;
  std::shared_ptr<KadDht> DHT;
  std::atomic<std::size_t> announcements{0};

 private:
  // Callers of Exchange are the core's executor threads, so this many is already far more than
  // ever wait; beyond it a send fails at once rather than queue without end.
  static constexpr std::size_t kFramesWaitingPerNode = 64;
  std::map<PeerId, std::shared_ptr<SendLine>> sendLines_;
  // Every bootstrap peer is tried once, each within the bootstrap time-out; announcing waits
  // until all have answered or given up, so the first advertisement has somewhere to go.
  void StartBootstrap() {
    std::vector<Multiaddr> peers;
    for (const auto& text : options_.bootstrapPeers)
      if (auto addr = Multiaddr::Parse(text); addr && addr->Peer()) peers.push_back(*addr);
    bootstrapPending_ = peers.size();
    if (peers.empty()) {
      bootstrapDone_ = true;
      return;
    }
    for (const auto& addr : peers)
      asio::co_spawn(ex_, BootstrapOne(shared_from_this(), addr), asio::detached);
  }

  static Task<> BootstrapOne(std::shared_ptr<MeshNode> self, Multiaddr addr) {
    struct Attempt {
      explicit Attempt(asio::any_io_executor ex) : signal(ex) {}
      bool done = false;
      bool connected = false;
      AsyncSignal signal;
    };
    auto attempt = std::make_shared<Attempt>(self->ex_);
    const PeerId id = *addr.Peer();
    asio::co_spawn(
        self->ex_,
        [dht = self->DHT, addr, id, attempt, ttl = self->options_.addrTtl]() -> Task<> {
          bool connected = false;
          try {
            std::vector<Multiaddr> addrs;
            // Named, not temporaries in the co_await: GCC 12 destroys those twice.
            const std::vector<Multiaddr> resolved = co_await ResolveDnsaddr(addr);
            for (const auto& a : resolved) addrs.push_back(a.WithoutPeer());
            const PeerInfo peer{id, addrs};
            if (!addrs.empty()) connected = co_await dht->AddPeer(peer, ttl);
          } catch (const std::exception&) {
          }
          if (!attempt->done) {
            attempt->connected = connected;
            attempt->done = true;
            attempt->signal.Notify();
          }
        },
        asio::detached);
    {
      Deadline deadline(self->ex_, self->options_.bootstrapTimeout, [attempt] {
        attempt->done = true;
        attempt->signal.Notify();
      });
      while (!attempt->done) co_await attempt->signal.Wait();
    }
    if (self->stopped_) co_return;
    if (attempt->connected) {
      Logf("[P2P] Bootstrap connected to %s", id.ToString().c_str());
      self->bootstrapConnected_ = true;
    }
    if (--self->bootstrapPending_ > 0) co_return;
    // Fills the routing table from the peers that answered.
    if (self->bootstrapConnected_) {
      try {
        co_await self->DHT->Bootstrap();
      } catch (const std::exception&) {
      }
    }
    self->bootstrapDone_ = true;
    self->bootstrapped_.Notify();
  }

  static Task<> AnnounceLoop(std::shared_ptr<MeshNode> self) {
    while (!self->bootstrapDone_ && !self->stopped_) co_await self->bootstrapped_.Wait();
    while (!self->stopped_) {
      co_await self->announceSelf();
      self->announceTicker.expires_after(self->options_.announcePeriod);
      boost::system::error_code ec;
      co_await self->announceTicker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Task<> announceSelf() {
    if (stopped_) co_return;
    const std::vector<std::string> names =
        rendezvousNames_ ? *rendezvousNames_
                         : std::vector<std::string>{kRendezvousPrefix + Username};
    advertising_ = true;
    bool failed = false;
    for (const auto& name : names) {
      if (stopped_) break;
      const Bytes key = RendezvousKey(name);
      // Only the public form is written out: the others are secrets of the user's contacts.
      const std::string shown =
          name.starts_with(kRendezvousPrefix) ? name : "rendezvous " + ToHex(key).substr(4, 16);
      try {
        co_await DHT->Provide(key);
        Logf("[P2P] Announced %s to the mesh", shown.c_str());
      } catch (const std::exception& e) {
        failed = true;
        Logf("[P2P] DHT Advertise error: %s", e.what());
      }
    }
    lastAnnounceFailed_ = failed;
    if (!failed && !names.empty()) ++announcements;
    advertising_ = false;
    if (announceAgain_ && !stopped_) {
      announceAgain_ = false;
      advertising_ = true;
      co_await announceSelf();
    }
  }

  // A node that had nowhere to advertise tries again as soon as a DHT node turns up (found by
  // mDNS, or dialling in), rather than staying unreachable until the next period.
  void ReannounceIfFailed() {
    if (!lastAnnounceFailed_ || advertising_ || stopped_ || !announcing_) return;
    advertising_ = true;  // one retry at a time
    asio::co_spawn(
        ex_, [self = shared_from_this()]() -> Task<> { co_await self->announceSelf(); },
        asio::detached);
  }

  // Behind private addresses only, the node takes a slot on a few relays it meets, so that
  // others can reach it through them; the record is advertised again with the relayed address.
  void MaybeReserve(const std::shared_ptr<Connection>& conn) {
    if (stopped_ || !relay_->NeedsRelay()) return;
    std::vector<PeerId> candidates = relay_->KnownRelays();
    if (ListsProtocol(*conn, kHopProtocol)) candidates.push_back(conn->remotePeer);
    for (const auto& relay : candidates) {
      if (relays_.size() >= options_.maxRelays) return;
      if (refusedRelays_.contains(relay) || !relays_.insert(relay).second) continue;
      asio::co_spawn(ex_, Reserve(shared_from_this(), relay), asio::detached);
    }
  }

  static Task<> Reserve(std::shared_ptr<MeshNode> self, PeerId relay) {
    try {
      co_await self->relay_->Reserve(relay);
    } catch (const std::exception& e) {
      Logf("[P2P] Relay reservation on %s failed: %s", relay.ToString().c_str(), e.what());
      // Its slot goes to the next relay met; this one is not asked again.
      self->relays_.erase(relay);
      self->refusedRelays_.insert(relay);
      co_return;
    }
    Logf("[P2P] Relay reservation on %s", relay.ToString().c_str());
    self->AnnounceAgain();
  }

  // The advertised addresses changed: advertise again now, or right after the advertisement
  // under way (which may have gone out without them). Before the first one, nothing to do.
  void AnnounceAgain() {
    if (!announcing_ || stopped_ || !bootstrapDone_) return;
    if (advertising_) {
      announceAgain_ = true;
      return;
    }
    advertising_ = true;
    asio::co_spawn(
        ex_, [self = shared_from_this()]() -> Task<> { co_await self->announceSelf(); },
        asio::detached);
  }

  asio::any_io_executor ex_;
  std::string Username;
  P2PManagerOptions options_;
  asio::steady_timer announceTicker;
  AsyncSignal bootstrapped_;
  std::shared_ptr<CircuitRelayClient> relay_;
  std::shared_ptr<MdnsDiscovery> mdns_;
  std::set<PeerId> relays_;  // reserved on, or being asked
  std::set<PeerId> refusedRelays_;
  std::size_t bootstrapPending_ = 0;
  bool bootstrapConnected_ = false;
  bool bootstrapDone_ = false;
  bool announcing_ = false;
  bool advertising_ = false;
  bool announceAgain_ = false;
  bool lastAnnounceFailed_ = false;
  bool stopped_ = false;
  std::optional<std::vector<std::string>> rendezvousNames_;  // until set: the user's public name
};

SendTurn::~SendTurn() {
  if (auto node = node_.lock()) node->PassTurn(peer_, line_);
}

std::unique_ptr<P2PManager> NewP2PManager(const std::string& user, Ed25519Identity identity,
                                          P2PManagerOptions options) {
  std::unique_ptr<P2PManager> manager(new P2PManager());
  manager->username_ = user;
  manager->node_ = manager->io_.Call([&] {
    auto node = std::make_shared<MeshNode>(manager->io_.executor(), user, std::move(options));
    try {
      node->Start(std::move(identity));
    } catch (...) {
      node->Stop();
      throw;
    }
    return node;
  });
  manager->id_ = manager->io_.Call([&] { return manager->node_->Host->Id(); });
  return manager;
}

P2PManager::~P2PManager() {
  if (node_) io_.Call([this] { node_->Stop(); });
  io_.Stop();
  node_.reset();
}

void P2PManager::SetStreamHandler(SignalHandler handler) {
  io_.Call([&] { node_->SetStreamHandler(std::move(handler)); });
}

void P2PManager::SetFrameHandler(FrameHandler handler) {
  io_.Call([&] { node_->SetFrameHandler(std::move(handler)); });
}

void P2PManager::SetRendezvousNames(std::vector<std::string> names) {
  io_.Call([&] { node_->SetRendezvousNames(std::move(names)); });
}

Bytes P2PManager::Exchange(const std::string& rendezvousName, const PeerId& expected,
                           ByteView payload) {
  return io_.Run(node_->Exchange(rendezvousName, expected, Bytes(payload.begin(), payload.end())));
}

void P2PManager::Announce() {
  io_.Call([this] { node_->Announce(); });
}

DiscoveredPeer P2PManager::DiscoverPeer(const std::string& user) {
  return io_.Run(node_->DiscoverPeer(user));
}

void P2PManager::SendSignal(const std::string& user, ByteView message) {
  io_.Run(node_->SendSignal(user, Bytes(message.begin(), message.end())));
}

std::vector<Multiaddr> P2PManager::ListenAddrs() {
  return io_.Call([this] { return node_->Host->ListenAddrs(); });
}

std::size_t P2PManager::Announcements() const {
  return node_->announcements.load();
}

std::size_t P2PManager::RoutingTableSize() {
  return io_.Call([this] { return node_->DHT->RoutingTableSize(); });
}

}  // namespace velto::p2p
