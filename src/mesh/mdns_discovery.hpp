#pragma once
// Local-network discovery by multicast DNS: answers PTR queries for the service name with this
// node's addresses (at most once a second), queries at start and then periodically, and reports
// the other nodes that answer on the group from this host's own networks, within the limits of
// MdnsAdmission. One peer per packet: js takes the peer ID from the first address it sees.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/asio_types.hpp"
#include "mesh/dns_message.hpp"
#include "mesh/mdns_admission.hpp"
#include "mesh/multiaddr.hpp"

namespace velto::p2p {

struct MdnsOptions {
  // The DNS name queried for PTR records; js-libp2p's default is "_p2p._udp.local".
  std::string serviceName = "_p2p._udp.local";
  std::chrono::milliseconds queryInterval{10000};
  std::uint16_t port = 5353;
  std::string group = "224.0.0.251";
  MdnsLimits limits;
  // The networks answers may come from; empty: the interfaces', read again every query interval.
  std::function<std::vector<LocalNetwork>()> localNetworks;
};

// A peer found on the local network, with its addresses (without /p2p/).
using MdnsPeerFound = std::function<void(const PeerId& peer, std::vector<Multiaddr> addrs)>;

class MdnsDiscovery : public std::enable_shared_from_this<MdnsDiscovery> {
 public:
  // `addrs` gives this node's current addresses; only loopback and private ones are announced.
  static std::shared_ptr<MdnsDiscovery> Create(asio::any_io_executor ex, PeerId self,
                                               std::function<std::vector<Multiaddr>()> addrs,
                                               MdnsPeerFound onPeer, MdnsOptions options = {});
  // Binds the mDNS port and joins the group; throws P2PError when it cannot.
  void Start();
  void Stop();

  // The packets this node sends, for tests and for answering.
  DnsMessage Query() const;
  DnsMessage Answer() const;
  // The peer a response announces, unless it is ourselves or not about our service.
  struct Found {
    PeerId peer;
    std::vector<Multiaddr> addrs;
  };
  std::optional<Found> ParseResponse(const DnsMessage& response) const;

 private:
  MdnsDiscovery(asio::any_io_executor ex, PeerId self,
                std::function<std::vector<Multiaddr>()> addrs, MdnsPeerFound onPeer,
                MdnsOptions options);
  Task<> ReceiveLoop();
  Task<> QueryLoop();
  void SendPacket(const DnsMessage& m);
  void HandlePacket(ByteView packet, const asio::ip::address& source, bool toGroup);
  void ScheduleAnswer();
  void refreshNetworks();

  asio::any_io_executor ex_;
  PeerId self_;
  std::function<std::vector<Multiaddr>()> addrs_;
  MdnsPeerFound onPeer_;
  MdnsOptions options_;
  std::string instance_;  // random label, the PTR target is instance_ + "." + serviceName
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint groupEndpoint_;
  asio::steady_timer queryTimer_;
  asio::steady_timer answerTimer_;
  MdnsAdmission admission_;
  std::chrono::steady_clock::time_point lastAnswer_{};
  bool answerPending_ = false;
  bool stopped_ = false;
};

}  // namespace velto::p2p
