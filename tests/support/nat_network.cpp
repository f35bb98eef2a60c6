/*
 * Drives ip, sysctl and nft through the shell to lay out the network, and notes what it creates so
 * that the destructor can take it down. Build makes each home with buildHome, then the dead-end
 * default route, then the forward rules, and stops at the first command that fails. Steps run in
 * dependency order: namespaces before the links that end in them, addresses and running links
 * before routes. Afterwards the drop counts are read back from the nft rules themselves, so no
 * count is kept here.
 */
#include "nat_network.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace velto::testing {

namespace {

// The shell's exit status decides. For a pipeline that is the status of its last command, so a "|
// grep -q" turns into a yes or no; the redirection added here then applies to grep alone.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The exit status is dropped: a command that fails gives whatever it printed before, usually an
// empty string, and packetsCounted turns text without a counter into -1.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

// A veth link carries traffic a moment after it is set up; the ICE agent skips links that are
// not running yet and would gather nothing.
bool waitUp(const std::string& ns, const std::string& link) {
  // An empty ns means the namespace this process runs in, here as in nft and packetsCounted.
  const std::string prefix = ns.empty() ? "ip" : "ip -n " + ns;
  // 300 tries with 10 ms between them give a link at least 3 seconds, plus the time the commands
  // take.
  for (int i = 0; i < 300; ++i) {
    if (run(prefix + " -o link show dev " + link + " | grep -q LOWER_UP")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// The remainder keeps the tag to six digits at most: process 4194303 gives 194303. Linux allows 15
// characters in a link name, and the longest one here, "vnw1_" and the tag, takes 11.
NatNetwork::NatNetwork(std::filesystem::path dir, NatOptions options)
    : dir_(std::move(dir)), options_(options), tag_(std::to_string(getpid() % 1000000)) {}

// Deleting a namespace also destroys the veth ends inside it, and a veth end takes its peer along.
// A link may therefore be gone before its own delete runs; that failure is ignored.
NatNetwork::~NatNetwork() {
  for (const auto& n : namespaces_) run("ip netns del " + n);
  for (const auto& l : links_) run("ip link del " + l);
  // This table belongs to the surrounding namespace, so deleting the others does not remove it.
  if (filtered_) run("nft delete table inet velto_nat" + tag_);
}

std::string NatNetwork::ClientNamespace(int home) const {
  return "vnc" + tag_ + "h" + std::to_string(home);
}

bool NatNetwork::add(const std::string& ns) {
  if (!run("ip netns add " + ns)) return false;
  // Noted before loopback is brought up, so a failure in the next step still leaves the namespace
  // to the destructor.
  namespaces_.push_back(ns);
  return run("ip -n " + ns + " link set lo up");
}

bool NatNetwork::nft(const std::string& ns, const std::string& rules, const std::string& file) {
  const auto path = dir_ / file;
  // The temporary stream closes at the end of this statement, so the rules are on disk before nft
  // opens the file. Entering a network namespace with ip netns exec leaves the path valid.
  std::ofstream(path) << rules;
  return run((ns.empty() ? std::string() : "ip netns exec " + ns + " ") + "nft -f " +
             path.string());
}

bool NatNetwork::buildHome(int home) {
  const std::string n = std::to_string(home);
  const std::string router = "vnr" + tag_ + "h" + n;
  const std::string client = ClientNamespace(home);
  const std::string uplink = Uplink(home);
  // Both namespaces must exist first, since the veth pairs below are created with one end already
  // inside them.
  if (!add(router) || !add(client)) return false;
  if (!run("ip link add " + uplink + " type veth peer name wan netns " + router)) return false;
  links_.push_back(uplink);
  // Only packets leaving by wan are rewritten to the router's public address. "random" makes the
  // source port random too, instead of keeping the client's own where it is free.
  const std::string masquerade = std::string("table ip nat {\n") +
                                 "  chain postrouting {\n"
                                 "    type nat hook postrouting priority srcnat; policy accept;\n" +
                                 "    oifname \"wan\" masquerade" +
                                 (options_.symmetricNat ? " random" : "") +
                                 "\n"
                                 "  }\n"
                                 "}\n";
  // Either part may be absent. With no masquerade and no UDP block the string is empty, and the
  // chain of commands below skips nft for this router.
  const std::string rules =
      (options_.masquerade ? masquerade : std::string()) +
      (options_.udpBlockedHome == home
           ? std::string("table inet firewall {\n"
                         "  chain forward {\n"
                         "    type filter hook forward priority filter; policy accept;\n"
                         "    iifname \"lan\" meta l4proto udp counter drop\n"
                         "  }\n"
                         "}\n")
           : std::string());
  // The && chain stops at the first failure. Each default route comes after its link has an
  // address and is up, because the kernel refuses a gateway it cannot reach directly.
  return run("ip addr add " + ServerAddress(home) + "/24 dev " + uplink) &&
         run("ip link set " + uplink + " up") &&
         run("ip -n " + router + " addr add " + RouterPublicAddress(home) + "/24 dev wan") &&
         run("ip -n " + router + " link set wan up") &&
         run("ip -n " + router + " route add default via " + ServerAddress(home)) &&
         run("ip -n " + router + " link add lan type veth peer name eth0 netns " + client) &&
         run("ip -n " + router + " addr add 192.168." + n + ".1/24 dev lan") &&
         run("ip -n " + router + " link set lan up") &&
         run("ip -n " + client + " addr add " + ClientAddress(home) + "/24 dev eth0") &&
         run("ip -n " + client + " link set eth0 up") &&
         run("ip -n " + client + " route add default via 192.168." + n + ".1") &&
         run("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
         (rules.empty() || nft(router, rules, "router-home" + n + ".nft")) &&
         (options_.masquerade ||
          run("ip route add 192.168." + n + ".0/24 via " + RouterPublicAddress(home))) &&
         waitUp(router, "wan") && waitUp(router, "lan") && waitUp(client, "eth0") &&
         waitUp("", uplink);
}

std::string NatNetwork::Build() {
  if (!run("command -v nft")) return "nft is not installed (Debian's nftables)";
  if (!run("ip link set lo up")) return "cannot bring up this namespace's loopback";
  for (int home : {1, 2})
    if (!buildHome(home)) return "could not build home " + std::to_string(home);
  // This namespace routes between the homes only when the test wants a direct path; blocked,
  // the homes' packets to each other are counted, so a test can show ICE tried and was stopped.
  if (!run("sysctl -qw net.ipv4.ip_forward=1")) return "cannot turn on forwarding";
  // What goes to an address nobody here has (a home's private one) is lost on the way, as on
  // the internet, instead of failing at once: a relay whose send fails with "network
  // unreachable" drops the whole allocation. The default route ends in a namespace that
  // forwards nothing.
  const std::string nowhere = "vnv" + tag_;
  const std::string exit = "vnx_" + tag_;
  if (!add(nowhere) || !run("ip link add " + exit + " type veth peer name eth0 netns " + nowhere))
    return "could not build the way to nowhere";
  links_.push_back(exit);
  // The /30 has just two host addresses, .1 for this end and .2 for the far one. The default route
  // loses to the more specific routes of the homes, so it takes only what nothing else matches.
  if (!run("ip addr add 10.239.255.1/30 dev " + exit) || !run("ip link set " + exit + " up") ||
      !run("ip -n " + nowhere + " addr add 10.239.255.2/30 dev eth0") ||
      !run("ip -n " + nowhere + " link set eth0 up") || !waitUp(nowhere, "eth0") ||
      !waitUp("", exit) || !run("ip route add default via 10.239.255.2"))
    return "could not route to nowhere";
  const std::string table = "velto_nat" + tag_;
  // The table is loaded even without blockDirect, but its chain then holds no counter and
  // DroppedBetweenHomes returns -1.
  const std::string rules =
      "table inet " + table +
      " {\n"
      "  chain forward {\n"
      "    type filter hook forward priority filter; policy accept;\n" +
      std::string(options_.blockDirect ? "    ip saddr 10.240.0.0/16 ip daddr 10.240.0.0/16 "
                                         "counter drop\n"
                                       : "") +
      "  }\n"
      "}\n";
  if (!nft("", rules, "internet.nft")) return "could not load the internet's rules";
  // Set only after a successful load, so the destructor deletes no table that was never made.
  filtered_ = true;
  return {};
}

long NatNetwork::DroppedBetweenHomes() const {
  return packetsCounted("", "inet velto_nat" + tag_ + " forward");
}

long NatNetwork::UdpDroppedByFirewall() const {
  // With no blocked home no router has a firewall table, so there is nothing to ask nft.
  if (options_.udpBlockedHome == 0) return -1;
  return packetsCounted("vnr" + tag_ + "h" + std::to_string(options_.udpBlockedHome),
                        "inet firewall forward");
}

long NatNetwork::packetsCounted(const std::string& ns, const std::string& chain) const {
  const std::string out = capture((ns.empty() ? std::string() : "ip netns exec " + ns + " ") +
                                  "nft list chain " + chain);
  std::smatch m;
  // Takes the first counter in the listing, enough because each chain read here has at most one.
  // "counter packets 12 bytes 720" gives 12.
  static const std::regex packets("counter packets ([0-9]+)");
  if (!std::regex_search(out, m, packets)) return -1;
  return std::stol(m[1]);
}

}  // namespace velto::testing
