#pragma once
// Network faults for the soak, all inside a network namespace the run makes for itself (so
// every address it uses and every rule it adds is its own, and goes away with it):
//   - a node cut off from nats-server: nftables drops what goes between the address the node
//     reaches the bus by and the bus's port;
//   - a lossy, slow client link: a namespace for the clients on it, joined to the run's own
//     through a vde switch and wirefilter (delay both ways; this kernel has no netem) and
//     nftables dropping a share of packets each way at random.
// Needs root, unshare, iproute2, nftables and, for the lossy link, vde_switch and wirefilter.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto::soak {

// Runs this program again inside a new network namespace (unshare --net) unless it runs in one
// already; returns only in that namespace (having brought its loopback up), else exits with
// the child's status. Empty on success, else why not.
std::string EnterOwnNetwork(int argc, char** argv);

class NetFaults {
 public:
  explicit NetFaults(std::filesystem::path dir);
  ~NetFaults();
  NetFaults(const NetFaults&) = delete;
  NetFaults& operator=(const NetFaults&) = delete;

  // The run's own nftables table; empty on success.
  std::string Prepare();
  // Drops everything between `address` and the bus's `port`, or stops doing so.
  std::string CutFromBus(const std::string& address, int port);
  std::string RestoreBus();

  // The lossy link: `lossPercent` of the packets each way dropped, `delayMs` added each way.
  std::string BuildLossyLink(int lossPercent, int delayMs);
  // An fd of the clients' namespace on that link, and where they reach the nodes from it.
  int LossyNamespace() const { return lossyNsFd_; }
  static std::string HubAddress() { return "10.250.0.1"; }
  static std::string LossyClientAddress() { return "10.250.0.2"; }
  // Round trip of a TCP connect over the link to `port` at the hub (median of five), in ms; -1
  // if none got through.
  double ConnectRoundTripMs(int port) const;

 private:
  std::string run(const std::vector<std::string>& args, const std::string& what);
  std::string nft(const std::string& rules);
  double connectOnce(int port) const;

  std::filesystem::path dir_;
  std::string lossyNs_;
  int lossyNsFd_ = -1;
  std::vector<pid_t> helpers_;
  int helperInput_ = -1;  // wirefilter reads its commands here; held open while it runs
  bool table_ = false;
};

}  // namespace velto::soak
