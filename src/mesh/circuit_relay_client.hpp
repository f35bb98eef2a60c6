#pragma once
// The client side of circuit relay v2: reserves slots on relays so that peers which cannot
// reach us directly can come in through them, advertises the relayed addresses, accepts the
// circuits relays open to us ("/libp2p/circuit/relay/0.2.0/stop") and lets the host dial
// <relay>/p2p/<relay-id>/p2p-circuit/p2p/<target> addresses. Every method must be called on the
// host's executor, and the client dropped there or once the executor has stopped.
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "mesh/host.hpp"
#include "mesh/relay_message.hpp"

namespace velto::p2p {

class CircuitRelayClient : public std::enable_shared_from_this<CircuitRelayClient> {
 public:
  static std::shared_ptr<CircuitRelayClient> Create(std::shared_ptr<Host> host);
  ~CircuitRelayClient();

  // Serves the stop protocol (inbound relayed connections) and makes Host::Dial accept
  // <relay>/p2p/<relay-id>/p2p-circuit/p2p/<target> addresses.
  void Start();
  // Drops every reservation and stops serving and dialling circuits.
  void Stop();
  // Reserves a slot on the relay (dialling it first), keeps the reservation refreshed, and adds
  // the relayed address to what ListenAddrs()/identify advertise. Throws P2PError on refusal.
  Task<> Reserve(const PeerId& relay);
  // <relay addr>/p2p/<relay-id>/p2p-circuit for every live reservation.
  std::vector<Multiaddr> RelayedAddrs() const;
  // True when none of the host's listen addresses is public (only private/loopback): then the
  // manager reserves on relays it finds (peers whose identify lists the hop protocol).
  bool NeedsRelay() const;
  // Peers whose identify lists /libp2p/circuit/relay/0.2.0/hop.
  std::vector<PeerId> KnownRelays() const;

 private:
  struct Slot;
  explicit CircuitRelayClient(std::shared_ptr<Host> host);
  static Task<> ReserveCopy(std::shared_ptr<CircuitRelayClient> self, PeerId relay);
  Task<> ReserveOnce(const PeerId& relay);
  // Refreshes, or retries, each time the slot's timer fires; holds the client only while it works,
  // so a dropped client is not kept alive by its timers.
  static Task<> Upkeep(std::weak_ptr<CircuitRelayClient> weak, std::shared_ptr<Slot> slot);
  void Schedule(Slot& slot, std::chrono::steady_clock::duration after);
  void Watch(const std::shared_ptr<Connection>& conn);
  void Lost(const std::shared_ptr<Connection>& conn);
  // Tells connected peers our addresses changed (identify push).
  void AnnounceAddrs();

  std::weak_ptr<Host> host_;
  asio::any_io_executor ex_;
  bool started_ = false;
  bool observing_ = false;
  std::map<PeerId, std::shared_ptr<Slot>> slots_;
  std::set<PeerId> knownRelays_;
};

}  // namespace velto::p2p
