/*
 * Moves the program into a network namespace of its own, then injects faults there by running ip
 * and nft and by keeping two vde helpers alive. Steps report failure as text, and an empty string
 * means success. EnterOwnNetwork comes first and replaces the process image. Prepare must then
 * succeed before CutFromBus, RestoreBus or BuildLossyLink, because those work on chains it
 * creates. The latency probe borrows the clients' namespace that BuildLossyLink opens.
 */
#include "net_faults.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "service_process.hpp"

namespace velto::soak {

namespace fs = std::filesystem;

namespace {
// Marks the re-executed program: the environment survives execvp, so the second start sees it and
// does not unshare again.
constexpr const char* kInsideVariable = "VELTO_SOAK_OWN_NETNS";
constexpr const char* kTable = "soak";

// A named namespace outlives the process: one left by a run that ends early (a failed step
// exits at once) is deleted at exit.
std::vector<std::string>& namespacesToDelete() {
  static std::vector<std::string> names;
  return names;
}
// Clearing the list makes a second call do nothing, which matters because both the destructor and
// the exit handler call this.
void deleteLeftNamespaces() {
  for (const auto& ns : namespacesToDelete()) testing::RunProgram({"ip", "netns", "delete", ns});
  namespacesToDelete().clear();
}
}  // namespace

std::string EnterOwnNetwork(int argc, char** argv) {
  if (const char* inside = std::getenv(kInsideVariable); inside && *inside) {
    if (testing::RunProgram({"ip", "link", "set", "lo", "up"}) != 0)
      return "cannot bring the loopback up in the run's own namespace";
    return {};
  }
  if (geteuid() != 0) return "the network faults need root (namespaces and nftables)";
  // This has to be set before execvp; without it the new image would take this same path again,
  // without end.
  setenv(kInsideVariable, "1", 1);
  std::error_code ec;
  // The link gives the real path of the binary, whatever argv[0] or the working directory say.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot find this program";
  std::vector<std::string> args = {"unshare", "--net", "--", self.string()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // execvp wants a null-terminated array of mutable pointers. They point into the strings of args,
  // so args must not change after this.
  std::vector<char*> list;
  for (auto& a : args) list.push_back(a.data());
  list.push_back(nullptr);
  // On success this does not return; reaching the next line means that unshare could not be
  // started.
  execvp(list[0], list.data());
  return "cannot run unshare";
}

NetFaults::NetFaults(fs::path dir) : dir_(std::move(dir)) {}

// Helpers are stopped and reaped before their input pipe closes. The namespace name is set at the
// start of BuildLossyLink, so a link that was only half built is cleaned up too.
NetFaults::~NetFaults() {
  for (pid_t p : helpers_) {
    kill(p, SIGTERM);
    int status = 0;
    waitpid(p, &status, 0);
  }
  if (helperInput_ >= 0) close(helperInput_);
  if (lossyNsFd_ >= 0) close(lossyNsFd_);
  if (!lossyNs_.empty()) deleteLeftNamespaces();
  if (table_) testing::RunProgram({"nft", "delete", "table", "inet", kTable});
}

// Returns nothing on exit status 0, else the step's name and at most the last 400 bytes of
// net.log; from a log of 1000 bytes it quotes from offset 600.
std::string NetFaults::run(const std::vector<std::string>& args, const std::string& what) {
  auto log = dir_ / "net.log";
  if (testing::RunProgram(args, log) == 0) return {};
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return what + " failed: " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

std::string NetFaults::nft(const std::string& rules) {
  auto file = dir_ / "rules.nft";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nft reads it.
  std::ofstream(file) << rules;
  return run({"nft", "-f", file.string()}, "nft");
}

std::string NetFaults::Prepare() {
  // The chains have no policy of their own and so accept by default: traffic passes until rules
  // are added. Bus rules get a separate chain so that flushing it leaves the lossy link's rules
  // alone.
  std::string e = nft(std::string("table inet ") + kTable +
                      " {\n"
                      "  chain bus { type filter hook output priority 0; }\n"
                      "  chain lossy_in { type filter hook input priority 0; }\n"
                      "  chain lossy_out { type filter hook output priority 1; }\n"
                      "}\n");
  table_ = e.empty();
  return e;
}

// Packets are dropped, not rejected, so both ends see silence instead of a reset. Repeated calls
// add further rules.
std::string NetFaults::CutFromBus(const std::string& address, int port) {
  std::string p = std::to_string(port);
  // On the loopback both ways leave through output.
  return nft(std::string("add rule inet ") + kTable + " bus ip daddr " + address + " tcp dport " +
             p + " drop\nadd rule inet " + kTable + " bus ip daddr " + address + " tcp sport " + p +
             " drop\n");
}

std::string NetFaults::RestoreBus() {
  // Empties the chain but keeps it, which ends the cuts for all addresses at once and lets
  // CutFromBus be used again.
  return nft(std::string("flush chain inet ") + kTable + " bus\n");
}

std::string NetFaults::BuildLossyLink(int lossPercent, int delayMs) {
  lossyNs_ = "velto-soak-" + std::to_string(getpid());
  std::string ns = lossyNs_;
  // Recorded before the namespace exists, so a failure in any later step still gets it deleted.
  // This call also constructs the static list ahead of the atexit registration, so the handler
  // runs before the list is destroyed.
  namespacesToDelete().push_back(ns);
  std::atexit(deleteLeftNamespaces);
  // The clients' end: veth sc0 in their namespace; its peer sc1 on bridge brc with tap ta;
  // the switch and wirefilter carry frames between ta and tb; tb is on bridge brn, which holds
  // the hub's address. Frames wait in wirefilter both ways.
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"ip", "netns", "add", ns}, "ip netns add"},
      {{"ip", "link", "add", "sc1", "type", "veth", "peer", "name", "sc0", "netns", ns}, "veth"},
      {{"ip", "-n", ns, "link", "set", "lo", "up"}, "lo up"},
      {{"ip", "-n", ns, "addr", "add", LossyClientAddress() + "/24", "dev", "sc0"}, "addr"},
      {{"ip", "-n", ns, "link", "set", "sc0", "up"}, "sc0 up"},
      {{"ip", "link", "add", "brc", "type", "bridge"}, "brc"},
      {{"ip", "link", "add", "brn", "type", "bridge"}, "brn"},
      {{"ip", "tuntap", "add", "dev", "ta", "mode", "tap"}, "tap ta"},
      {{"ip", "tuntap", "add", "dev", "tb", "mode", "tap"}, "tap tb"},
      {{"ip", "link", "set", "sc1", "master", "brc"}, "sc1 on brc"},
      {{"ip", "link", "set", "ta", "master", "brc"}, "ta on brc"},
      {{"ip", "link", "set", "tb", "master", "brn"}, "tb on brn"},
      {{"ip", "addr", "add", HubAddress() + "/24", "dev", "brn"}, "hub addr"},
  };
  for (const auto& [args, what] : steps)
    if (auto e = run(args, what); !e.empty()) return e;
  for (const char* dev : {"sc1", "brc", "brn", "ta", "tb"})
    if (auto e = run({"ip", "link", "set", dev, "up"}, std::string(dev) + " up"); !e.empty())
      return e;
  // Both read commands on their standard input and end at its end: it stays open, unwritten,
  // while they run.
  auto sock = dir_ / "vde";
  int in[2];
  // Close-on-exec keeps the write end out of the children; one holding its own copy would not see
  // end of input when ours closes.
  if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  helperInput_ = in[1];
  int log = open((dir_ / "vde.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string error;
  pid_t sw =
      testing::SpawnChild({"/usr/bin/vde_switch", "--hub", "--tap", "ta", "--sock", sock.string()},
                          {}, testing::ChildFds{in[0], log, log}, error);
  if (sw >= 0) {
    helpers_.push_back(sw);
    // Waits up to 2 s (100 times 20 ms) for the switch's control socket, which wirefilter needs to
    // attach.
    for (int i = 0; i < 100 && !fs::exists(sock / "ctl"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t wf = testing::SpawnChild(
        {"/usr/bin/wirefilter", "-v", sock.string() + ":tap://tb", "-d", std::to_string(delayMs)},
        {}, testing::ChildFds{in[0], log, log}, error);
    if (wf >= 0) helpers_.push_back(wf);
  }
  // The helpers have their own copies of these descriptors by now.
  close(in[0]);
  close(log);
  if (helpers_.size() < 2) return "vde_switch or wirefilter did not start: " + error;
  // Random loss each way, counted by nftables.
  std::string mod = std::to_string(100) + " < " + std::to_string(lossPercent);
  // numgen yields 0 to 99, so a loss of 5 drops the values 0 to 4. With 5 percent lost each way,
  // about 90 percent of round trips survive (0.95 times 0.95).
  std::string rules = std::string("add rule inet ") + kTable + " lossy_in ip saddr " +
                      LossyClientAddress() + " numgen random mod " + mod + " drop\n" +
                      "add rule inet " + kTable + " lossy_out ip daddr " + LossyClientAddress() +
                      " numgen random mod " + mod + " drop\n";
  if (auto e = nft(rules); !e.empty()) return e;
  lossyNsFd_ = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (lossyNsFd_ < 0) return "cannot open the clients' namespace";
  // The link carries frames once both helpers are up.
  for (int i = 0; i < 50; ++i) {
    // Port 1 needs no listener, since a refusal also proves that frames cross both ways.
    if (connectOnce(1) >= 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the lossy link carries nothing";
}

double NetFaults::ConnectRoundTripMs(int port) const {
  // The median of a few: a lost SYN costs a whole second.
  std::vector<double> tries;
  for (int i = 0; i < 5; ++i)
    if (double ms = connectOnce(port); ms >= 0) tries.push_back(ms);
  // Failed tries are left out, so the median is over the successes; with four of them it is the
  // third smallest.
  if (tries.empty()) return -1;
  std::sort(tries.begin(), tries.end());
  return tries[tries.size() / 2];
}

double NetFaults::connectOnce(int port) const {
  // A refused connect is a whole round trip too: any port will do.
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // setns moves just the calling thread. If it fails the thread has not moved, so there is nothing
  // to undo but the open descriptor.
  if (home < 0 || setns(lossyNsFd_, CLONE_NEWNET) != 0) {
    if (home >= 0) close(home);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket stays in the namespace it was made in, so the thread can go home before connecting.
  setns(home, CLONE_NEWNET);
  close(home);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, HubAddress().c_str(), &a.sin_addr);
  // On Linux the send timeout also bounds a blocking connect; 3 s leaves room for a SYN resent
  // after one second.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Saved at once, because the later calls may overwrite errno.
  int err = errno;
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
  close(fd);
  return (rc == 0 || err == ECONNREFUSED) ? ms.count() : -1;
}

}  // namespace velto::soak
