#pragma once
// What an mDNS answer must be before its peer is reported: from a loopback source or from a
// private or link-local one on a network this host is attached to, within a rate per source and
// overall, naming only private addresses on the sender's own network; and a peer is reported
// at most once per interval, with a bounded number of peers reported per interval, so that a
// stream of datagrams never turns into a stream of dials.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio.hpp"
#include "mesh/multiaddr.hpp"

namespace velto::p2p {

// An address of one of this host's interfaces with its prefix length.
struct LocalNetwork {
  boost::asio::ip::address address;
  unsigned prefix = 0;
  bool Contains(const boost::asio::ip::address& a) const;
};

// The networks of the interfaces that are up (loopback included).
std::vector<LocalNetwork> ReadLocalNetworks();

struct MdnsLimits {
  // Answers taken from one source: a burst, then one per refill period.
  double sourceBurst = 8;
  std::chrono::milliseconds sourceRefill{500};
  // Answers taken from all sources together.
  double totalBurst = 64;
  std::chrono::milliseconds totalRefill{50};
  // Sources whose rate is tracked; the oldest is forgotten to make room.
  std::size_t maxSources = 256;
  // A peer is reported again only after this long.
  std::chrono::milliseconds peerReportInterval{60000};
  // Peers reported within one interval: the bound on dials mDNS can start.
  std::size_t maxReportedPeers = 32;
  // Of those, the peers one source may name, so one sender cannot take every place.
  std::size_t maxPeersPerSource = 4;
  // Addresses reported for one peer.
  std::size_t maxAddrsPerPeer = 8;
};

class MdnsAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  explicit MdnsAdmission(MdnsLimits limits = {}) : limits_(limits) {}

  void SetLocalNetworks(std::vector<LocalNetwork> networks) { networks_ = std::move(networks); }

  // Whether a source may be heard at all: loopback, or private or link-local and on one of the
  // local networks. Queries and answers both pass this.
  bool SourceAllowed(const Address& source) const;
  // Whether one more answer from the source fits its rate and the overall rate (consumes one).
  bool TakeAnswer(const Address& source, Clock::time_point now);
  // The named addresses worth dialling: plain TCP on a literal private address of the
  // source's own network (loopback ones only from a loopback source), at most maxAddrsPerPeer.
  std::vector<Multiaddr> UsableAddrs(const Address& source,
                                     const std::vector<Multiaddr>& named) const;
  // Whether the peer, named by the source, is to be reported now; records it when so.
  bool TakeReport(const std::string& peer, const Address& source, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  static bool take(Bucket& b, double burst, std::chrono::milliseconds refill,
                   Clock::time_point now);
  std::optional<LocalNetwork> networkOf(const Address& a) const;

  MdnsLimits limits_;
  std::vector<LocalNetwork> networks_;
  Bucket total_{};
  bool totalStarted_ = false;
  std::map<Address, Bucket> sources_;
  struct Report {
    Clock::time_point when;
    Address source;
  };
  std::map<std::string, Report> reported_;  // peer → when and by whom it was last reported
};

}  // namespace velto::p2p
