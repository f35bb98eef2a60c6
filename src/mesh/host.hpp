#pragma once
// The mesh node: listens on TCP, dials peers by multiaddr, secures and multiplexes every
// connection, and routes each incoming stream to the handler of the protocol it asks for.
// Identify and ping are served from the start. All methods run on the host's executor, which
// must be a strand when its io_context runs on several threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh/connection.hpp"
#include "mesh/identity_key.hpp"
#include "mesh/peer_store.hpp"
#include "mesh/resource_manager.hpp"
#include "mesh/upgrader.hpp"

namespace velto::p2p {

struct HostOptions {
  std::vector<std::string> listenAddrs{"/ip4/0.0.0.0/tcp/0"};
  std::string agentVersion = "velto-mesh/1.0.0";
  std::chrono::milliseconds dialTimeout{15000};
  // Connect's time-out for each direct address of a peer that also has relayed ones, so an
  // unreachable private address does not hold up the way through the relay for long.
  std::chrono::milliseconds directDialTimeoutBesideRelay{5000};
  std::chrono::milliseconds upgradeTimeout{10000};
  // Time an incoming stream has to name its protocol.
  std::chrono::milliseconds negotiateTimeout{10000};
  std::chrono::seconds identifiedAddrTtl{3600};
  // Inbound connections still in their handshake; more are refused until some finish.
  std::size_t maxPendingInbound = 64;
  // Established connections; inbound ones beyond it are refused, dials still go out.
  std::size_t maxConnections = 512;
  // Per remote address (an IPv6 one by its /64): inbound handshakes at once, and inbound
  // connections held, so one machine cannot take every slot.
  std::size_t maxPendingInboundPerAddr = 8;
  std::size_t maxConnectionsPerAddr = 16;
  // Loopback peers are processes of this machine (several clients, a local DHT), which can do
  // worse than fill slots; they share only the overall limits unless this is set.
  bool perAddrLimitsOnLoopback = false;
  // TCP dials under way at once; more wait for a slot, and past maxQueuedDials fail at once.
  std::size_t maxConcurrentDials = 32;
  std::size_t maxQueuedDials = 256;
  // Over the high watermark, connections older than the grace period are closed down to the
  // low watermark: those without streams first, then those never identified, longest idle first.
  std::size_t connHighWater = 192;
  std::size_t connLowWater = 160;
  std::chrono::milliseconds connGracePeriod{30000};
  std::chrono::milliseconds connTrimInterval{10000};
  // At most one connection per peer: a second one replaces the first unless the first still
  // answers a ping within this time.
  std::chrono::milliseconds duplicateCheckTimeout{3000};
  // A stream with no traffic for this long is reset, whatever its handler waits for.
  std::chrono::milliseconds streamIdleTimeout{120000};
  // Accept failures (out of descriptors) pause the listener, doubling up to the maximum.
  std::chrono::milliseconds acceptBackoffMin{50};
  std::chrono::milliseconds acceptBackoffMax{1000};
  ResourceLimits resources;
};

// Counters a test or a benchmark reads to see the limits at work.
struct HostStats {
  std::size_t acceptFailures = 0;
  std::size_t refusedInbound = 0;       // over a connection or per-address limit
  std::size_t replacedConnections = 0;  // a second connection to a peer took the first's place
  std::size_t refusedDuplicates = 0;    // a second connection closed, the first one kept
  std::size_t trimmedConnections = 0;
  std::size_t refusedStreams = 0;  // over a per-protocol allowance
  std::size_t refusedDials = 0;
};

using StreamHandler = std::function<Task<>(std::shared_ptr<MuxedStream>)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> Create(asio::any_io_executor ex, Ed25519Identity identity,
                                      HostOptions options = {});
  ~Host();

  // Binds every listen address; throws P2PError when one cannot be bound.
  void Start();
  // Closes listeners and connections; handlers get no new streams.
  void Stop();
  bool stopped() const { return stopped_; }

  const PeerId& Id() const { return id_; }
  const Ed25519Identity& identity() const { return identity_; }
  // The bound addresses (an unspecified address is listed once per local interface address),
  // then those of every advertised-address source (relayed addresses).
  std::vector<Multiaddr> ListenAddrs() const;
  asio::any_io_executor executor() const { return ex_; }
  const HostOptions& options() const { return options_; }

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  PeerStore& peerStore() { return peers_; }
  ResourceManager& resources() { return *resources_; }
  const HostStats& stats() const { return stats_; }
  std::size_t PendingInbound() const { return pendingInbound_; }
  // Closes idle connections while there are more than the high watermark.
  void TrimConnections();
  // Connections to a protected peer (a relay holding our reservation) are never trimmed.
  void Protect(const PeerId& peer, bool on);
  // Dials the multiaddr, which must end in /p2p/<id>; reuses a live connection to that peer.
  // A /p2p-circuit address goes through the circuit dialer.
  Task<std::shared_ptr<Connection>> Dial(const Multiaddr& addr);
  // A live connection, or a dial of each stored address in turn, relayed ones last.
  Task<std::shared_ptr<Connection>> Connect(const PeerId& peer);
  // The same, every dial with its handshake ending within `limit` in all.
  Task<std::shared_ptr<Connection>> Connect(const PeerId& peer, std::chrono::milliseconds limit);
  Task<std::shared_ptr<MuxedStream>> NewStream(const PeerId& peer,
                                               const std::vector<std::string>& protocols);
  std::shared_ptr<Connection> ConnectionTo(const PeerId& peer) const;
  std::vector<std::shared_ptr<Connection>> Connections() const { return connections_; }
  // Observers, called on the executor; each call adds one (the DHT, the relay client and the
  // manager all watch connections). Not removable: observers live as long as the host.
  using ConnectionObserver = std::function<void(const std::shared_ptr<Connection>&)>;
  // Each connection once it is secured and running.
  void OnConnection(ConnectionObserver observer) { onConnection_.push_back(std::move(observer)); }
  // Each connection once identify has answered (`identified` is set).
  void OnIdentified(ConnectionObserver observer) { onIdentified_.push_back(std::move(observer)); }
  // Each connection once it has closed and left Connections().
  void OnDisconnection(ConnectionObserver observer) {
    onDisconnection_.push_back(std::move(observer));
  }
  // Identify calls this once it has stored the peer's answer.
  void NotifyIdentified(const std::shared_ptr<Connection>& conn);

  // Relayed connections: the relay client installs the dialer of <relay>/p2p-circuit addresses
  // (the target's /p2p/ part taken off), hands in the circuits it has upgraded, and advertises
  // its relayed addresses. Without a dialer, circuit addresses fail to dial.
  using CircuitDialer = std::function<Task<std::shared_ptr<Connection>>(const Multiaddr& circuit,
                                                                        const PeerId& target)>;
  void SetCircuitDialer(CircuitDialer dialer) { circuitDialer_ = std::move(dialer); }
  // Runs the upgraded connection like one of the host's own; throws P2PError once stopped.
  std::shared_ptr<Connection> AddConnection(UpgradedConnection up, Multiaddr remoteAddr,
                                            bool outbound);
  using AddrSource = std::function<std::vector<Multiaddr>()>;
  void AddAdvertisedAddrs(AddrSource source) { addrSources_.push_back(std::move(source)); }

 private:
  Host(asio::any_io_executor ex, Ed25519Identity identity, HostOptions options);
  Task<> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor);
  Task<> HandleInbound(tcp::socket socket, std::string group);
  static Task<> TrimLoop(std::weak_ptr<Host> weak, std::shared_ptr<asio::steady_timer> timer,
                         std::chrono::milliseconds interval);
  Task<> DialSlot();
  void ReleaseDialSlot();
  // Which of two connections to one peer stays; the other is closed.
  enum class Duplicate { kKeepOld, kReplace, kCheckOld };
  Duplicate Judge(const Connection& fresh, const Connection& old) const;
  // Pings the old connection: kept (and the fresh one closed) if it answers in time.
  Task<> KeepOneOf(std::shared_ptr<Connection> old, std::shared_ptr<Connection> fresh);
  void Drop(std::shared_ptr<Connection> conn);
  // `timeout` bounds the TCP connect; with `whole`, the upgrade after it ends within that too.
  Task<std::shared_ptr<Connection>> DialOne(
      const Multiaddr& addr, const PeerId& peer, std::chrono::milliseconds timeout,
      std::optional<std::chrono::steady_clock::time_point> whole = std::nullopt);
  // The connection that serves the peer from now on: this one, or the one already there when
  // that one is kept (this one is then closed).
  std::shared_ptr<Connection> Adopt(std::shared_ptr<YamuxSession> session, PeerId remote,
                                    Multiaddr remoteAddr, bool outbound,
                                    std::string addrGroup = {});
  Task<> ServeStream(std::shared_ptr<Connection> conn, std::shared_ptr<MuxedStream> stream);
  void Remove(const Connection* conn);

  asio::any_io_executor ex_;
  Ed25519Identity identity_;
  PeerId id_;
  HostOptions options_;
  bool stopped_ = false;
  std::size_t pendingInbound_ = 0;
  std::map<std::string, std::size_t> pendingByGroup_;
  std::map<std::string, std::size_t> connectionsByGroup_;
  std::size_t activeDials_ = 0;
  std::size_t queuedDials_ = 0;
  std::unique_ptr<AsyncSignal> dialFreed_;
  std::shared_ptr<asio::steady_timer> trimTimer_;
  std::set<PeerId> protected_;
  std::shared_ptr<ResourceManager> resources_;
  HostStats stats_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<std::string, StreamHandler> handlers_;
  PeerStore peers_;
  std::vector<ConnectionObserver> onConnection_;
  std::vector<ConnectionObserver> onIdentified_;
  std::vector<ConnectionObserver> onDisconnection_;
  CircuitDialer circuitDialer_;
  std::vector<AddrSource> addrSources_;
};

}  // namespace velto::p2p
