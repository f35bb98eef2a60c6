#pragma once
// Kademlia on "/ipfs/kad/1.0.0" over our host: a routing table of server-mode peers, the
// provider records others gave us, and iterative lookups (FIND_NODE, GET_PROVIDERS) that ask
// alpha peers at a time. Every method runs on the host's executor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "mesh/host.hpp"
#include "mesh/kad_message.hpp"
#include "mesh/kad_provider_store.hpp"
#include "mesh/kad_routing_table.hpp"
#include "mesh/peer_info.hpp"

namespace velto::p2p {

inline constexpr char kKadProtocol[] = "/ipfs/kad/1.0.0";

struct KadOptions {
  std::size_t k = 20;
  std::size_t alpha = 10;
  std::chrono::seconds providerTtl{48 * 3600};
  std::chrono::seconds requestTimeout{10};
  bool serverMode = true;
  // How long an inbound stream may wait for its next request before it is closed.
  std::chrono::seconds readTimeout{10};
  // Period of the routing-table refresh (a self lookup and one of a random key) and of the
  // provider-record expiry.
  std::chrono::seconds refreshInterval{600};
};

class KadDht : public std::enable_shared_from_this<KadDht> {
 public:
  static std::shared_ptr<KadDht> Create(std::shared_ptr<Host> host, KadOptions options = {});
  ~KadDht();

  // Serves /ipfs/kad/1.0.0 in server mode; identified peers that list it join the routing
  // table; periodic refresh. Call it before the host meets peers: identify tells each new
  // connection what the host serves at that moment.
  void Start();
  void Stop();
  // A peer that may speak kad (bootstrap peer, mDNS find): addresses to the peer store, dial,
  // joins the table once identify says it speaks kad. False when it cannot be reached.
  Task<bool> AddPeer(const PeerInfo& peer,
                     std::chrono::seconds addrTtl = std::chrono::seconds(3600));
  // Self-lookup: fills the table with the peers around us.
  Task<> Bootstrap();
  // The k closest peers to `key` that answered.
  Task<std::vector<PeerInfo>> FindClosestPeers(const Bytes& key);
  // Adds us as provider of `key` on the k closest peers (and locally); throws P2PError when no
  // peer took it.
  Task<> Provide(const Bytes& key);
  // Every provider as it is found (local store first); onProvider returns false to stop. It is
  // never called once this has returned.
  Task<> FindProviders(const Bytes& key, std::function<bool(const PeerInfo&)> onProvider);
  // The same, ending the search after `timeout` (answers still on their way are dropped), so a
  // caller with a time limit need not abandon a running search.
  Task<> FindProviders(const Bytes& key, std::function<bool(const PeerInfo&)> onProvider,
                       std::chrono::milliseconds timeout);
  std::size_t RoutingTableSize() const;
  // The relay client looks for relays here.
  std::vector<PeerInfo> RoutingTablePeers() const;

  const KadOptions& options() const { return options_; }

 private:
  KadDht(std::shared_ptr<Host> host, KadOptions options);
  struct Lookup;

  // The public operations take references but may be spawned and left to run; these copy
  // their arguments into the coroutine before the caller's go away.
  Task<bool> AddPeerCopy(PeerInfo peer, std::chrono::seconds addrTtl);
  Task<> ProvideCopy(Bytes key);
  Task<> FindProvidersCopy(Bytes key, std::function<bool(const PeerInfo&)> onProvider,
                           std::optional<std::chrono::milliseconds> timeout);

  void OnIdentified(const std::shared_ptr<Connection>& conn);
  void Consider(const PeerId& peer);
  Task<> CheckLiveness(PeerId oldest, PeerId newcomer);
  Task<> Serve(std::shared_ptr<MuxedStream> stream);
  std::optional<KadMessage> Answer(const KadMessage& request, const PeerId& from);
  std::vector<KadPeer> CloserPeers(const Bytes& key, const PeerId& exclude);
  KadPeer SelfRecord() const;
  PeerInfo InfoOf(const PeerId& peer);
  Task<KadMessage> Request(PeerId peer, KadMessage request);
  Task<bool> SendAddProvider(PeerId peer, KadMessage request);
  Task<std::vector<PeerInfo>> RunLookup(Bytes key, KadMessageType type,
                                        std::function<bool(const PeerInfo&)> onProvider,
                                        std::set<PeerId> providersSeen,
                                        std::optional<std::chrono::milliseconds> timeout = {});
  Task<> Query(std::shared_ptr<Lookup> lookup, PeerId peer);
  Task<> Refresh();
  static Task<> RefreshLoop(std::weak_ptr<KadDht> weak, std::shared_ptr<asio::steady_timer> timer,
                            std::chrono::seconds interval);

  std::shared_ptr<Host> host_;
  KadOptions options_;
  KadRoutingTable table_;
  KadProviderStore providers_;
  std::set<PeerId> checking_;  // oldest peers of full buckets under a liveness check
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<asio::steady_timer> refreshTimer_;
  std::shared_ptr<AsyncSignal> identified_;  // wakes AddPeer when identify answers
};

}  // namespace velto::p2p
