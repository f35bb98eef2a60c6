#pragma once
// Two homes, each a client namespace behind a router namespace that masquerades it onto a link
// of its own to this namespace, the "internet", where the tests' servers (the vuruz, a TURN
// relay) listen:
//
//   client 192.168.N.2 -- 192.168.N.1 router 10.240.N.2 -- 10.240.N.1 this namespace
//
// for homes N = 1 and 2. The routers' masquerade is symmetric (a random port for every
// destination) unless asked otherwise; with blockDirect this namespace drops, and counts, every
// packet one home sends towards the other, so only what ends here (a relay) joins them.
//
// Addresses nobody has (the homes' private ones, seen from here) lead to a namespace that drops
// them, as the internet would lose them.
//
// This namespace must be one the test made itself (ctest gives it one through unshare --net):
// it forwards nothing anywhere else, and what the homes send beyond it goes nowhere. Needs root,
// iproute2 and nftables. Names carry the process id, so parallel runs never meet; everything is
// deleted again with the object.
#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

struct NatOptions {
  // Without masquerade the routers only route, and this namespace routes to the homes' networks:
  // the clients' own addresses reach each other (unless blockDirect).
  bool masquerade = true;
  bool symmetricNat = true;
  bool blockDirect = true;
  // A home (1 or 2) whose router lets no UDP out, as some firewalls do; 0 for none.
  int udpBlockedHome = 0;
};

class NatNetwork {
 public:
  explicit NatNetwork(std::filesystem::path dir, NatOptions options = {});
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  // Builds both homes; empty on success, else what failed.
  std::string Build();

  // Home 1 or 2: the client's namespace and address, and where this namespace answers it.
  std::string ClientNamespace(int home) const;
  static std::string ClientAddress(int home) { return "192.168." + std::to_string(home) + ".2"; }
  static std::string RouterPublicAddress(int home) {
    return "10.240." + std::to_string(home) + ".2";
  }
  static std::string ServerAddress(int home) { return "10.240." + std::to_string(home) + ".1"; }
  // The link in this namespace that holds ServerAddress(home).
  std::string Uplink(int home) const { return "vnw" + std::to_string(home) + "_" + tag_; }

  // Packets from one home towards the other dropped so far (blockDirect), or -1 if unreadable.
  long DroppedBetweenHomes() const;
  // UDP packets the firewall of udpBlockedHome dropped so far, or -1 if unreadable.
  long UdpDroppedByFirewall() const;

 private:
  bool add(const std::string& ns);
  bool buildHome(int home);
  bool nft(const std::string& ns, const std::string& rules, const std::string& file);
  long packetsCounted(const std::string& ns, const std::string& chain) const;

  std::filesystem::path dir_;
  NatOptions options_;
  std::string tag_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> links_;
  bool filtered_ = false;
};

}  // namespace velto::testing
