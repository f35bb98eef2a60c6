// Offer to connected, for a call that finds a direct path and for one that only the TURN relay
// can carry, side by side. Each side of a call is a process of its own (this program again, in
// "probe" mode) in a home behind a NAT of its own (tests/support/nat_network.hpp), with the ICE
// servers a client has: STUN and the relay over UDP and TCP, with credentials as the vuruz
// issues them (coturn checks them). Direct: the homes' addresses are routed to each other.
// Through TURN: symmetric NATs and every packet between the homes dropped.
//
// Needs root and a network namespace of its own (ctest gives it one); otherwise it says so and
// measures nothing.
//   unshare --net -- env VELTO_BENCH_NETNS=1 build/release/bin/call_connect_bench [rounds]
//
// The clock runs in the caller's process from the start of CreateOffer to its connection state
// "connected"; signalling crosses this program's pipes, so the vuruz's round trip is not in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "media/webrtc/call_manager.hpp"
#include "nat_network.hpp"
#include "server/accounts/turn_credentials.hpp"
#include "temp_dir.hpp"
#include "turn_server_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace webrtc = velto::webrtc;
namespace vt = velto::testing;

constexpr const char* kSecret = "call-connect-bench-secret";

// ---- one side of the calls ----

std::mutex outMu;
void emit(const json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump() << std::endl;
}

int probe(const std::string& role, const std::string& turnUrl, const std::string& user,
          const std::string& password, const std::string& stunUrl) {
  // The client's list (the sign-in's relay over UDP and TCP), with a STUN server that is here.
  auto servers = webrtc::iceServers(velto::protocol::TurnConfig{turnUrl, user, password});
  servers[0] = {{stunUrl}, {}, {}};
  const webrtc::Configuration config{servers};
  webrtc::CallManager calls;
  calls.Prepare();
  std::mutex mu;
  std::map<std::string, Clock::time_point> started;
  calls.SetOnConnectionState([&](const std::string& peer, webrtc::ConnectionState state,
                                 const std::string&) {
    if (state != webrtc::ConnectionState::Connected || role != "offer") return;
    std::lock_guard lock(mu);
    auto it = started.find(peer);
    if (it == started.end()) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
    started.erase(it);
    emit({{"t", "connected"}, {"peer", peer}, {"ms", ms}});
  });
  auto onCandidate = [](const std::string& peer) {
    return [peer](const std::string& c) { emit({{"t", "cand"}, {"peer", peer}, {"v", c}}); };
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string t = j.value("t", ""), peer = j.value("peer", ""), v = j.value("v", "");
    if (t == "go") {
      {
        std::lock_guard lock(mu);
        started[peer] = Clock::now();
      }
      auto offer = calls.CreateOffer(peer, onCandidate(peer), config);
      emit(offer.ok() ? json{{"t", "sdp"}, {"peer", peer}, {"v", offer.description}}
                      : json{{"t", "error"}, {"v", offer.error}});
    } else if (t == "sdp" && role == "answer") {
      auto answer = calls.HandleOffer(peer, v, onCandidate(peer), config);
      emit(answer.ok() ? json{{"t", "sdp"}, {"peer", peer}, {"v", answer.description}}
                       : json{{"t", "error"}, {"v", answer.error}});
    } else if (t == "sdp") {
      if (std::string e = calls.HandleAnswer(peer, v); !e.empty()) emit({{"t", "error"}, {"v", e}});
    } else if (t == "cand") {
      calls.AddICECandidate(peer, v);
    } else if (t == "end") {
      calls.EndCall(peer);
    } else if (t == "quit") {
      break;
    }
  }
  return 0;
}

// ---- the driver ----

class Side {
 public:
  // The child's log (its standard error) goes to logPath.
  Side(const std::vector<std::string>& argv, const std::filesystem::path& logPath,
       std::function<void(const std::string&)> onLine) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string error;
    pid_ = vt::SpawnChild(argv, {}, {in[0], out[1], log}, error);
    close(in[0]);
    close(out[1]);
    if (log >= 0) close(log);
    toChild_ = in[1];
    if (pid_ < 0) std::fprintf(stderr, "call_connect_bench: %s\n", error.c_str());
    reader_ = std::thread([fd = out[0], onLine = std::move(onLine)] {
      std::string pending;
      char buf[8192];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;
             pending.erase(0, nl + 1))
          onLine(pending.substr(0, nl));
      }
      close(fd);
    });
  }
  ~Side() {
    Send(R"({"t":"quit"})");
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(20ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  void Send(const std::string& line) {
    std::lock_guard lock(mu_);
    const std::string l = line + "\n";
    if (toChild_ >= 0) (void)!write(toChild_, l.data(), l.size());
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::mutex mu_;
  std::thread reader_;
};

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  std::string pair;  // the caller's last logged candidate pair
};

std::string lastPair(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line, pair;
  const std::string marker = "[WebRTC] Candidate pair with ";
  while (std::getline(in, line))
    if (auto at = line.find(marker); at != std::string::npos)
      pair = line.substr(line.find(": ", at + marker.size()) + 2);
  return pair;
}

// Rounds of calls between the two homes of `options`; the first is a warm-up and not counted.
std::optional<Figures> measure(const std::string& self, const std::filesystem::path& dir,
                               vt::NatOptions options, int rounds) {
  vt::NatNetwork net(dir, options);
  if (std::string e = net.Build(); !e.empty()) {
    std::fprintf(stderr, "call_connect_bench: %s\n", e.c_str());
    return std::nullopt;
  }
  vt::TurnServerProcess relay;
  const std::string server = vt::NatNetwork::ServerAddress(1);
  if (std::string e = relay.Start(dir, {server, vt::NatNetwork::ServerAddress(2)}, kSecret);
      !e.empty()) {
    std::fprintf(stderr, "call_connect_bench: %s\n", e.c_str());
    return std::nullopt;
  }
  velto::server::TurnSettings settings;
  settings.secret = kSecret;
  settings.urls = {"turn:" + server + ":3478"};
  const auto turn = velto::server::IssueTurnCredentials(settings, "bench", std::time(nullptr));
  if (!turn) return std::nullopt;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<double> connected;
  Side* sides[2] = {nullptr, nullptr};
  auto forward = [&](int from) {
    return [&, from](const std::string& line) {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object()) return;
      const std::string t = j.value("t", "");
      std::lock_guard lock(mu);
      if ((t == "sdp" || t == "cand") && sides[1 - from]) sides[1 - from]->Send(line);
      if (t == "connected") connected.push_back(j.value("ms", 0.0));
      if (t == "error") std::fprintf(stderr, "call_connect_bench: %s\n", line.c_str());
      cv.notify_all();
    };
  };
  auto argv = [&](int home, const char* role) {
    return std::vector<std::string>{"/usr/sbin/ip",
                                    "netns",
                                    "exec",
                                    net.ClientNamespace(home),
                                    "env",
                                    "PULSE_SERVER=unix:/nonexistent/velto-no-server",
                                    self,
                                    "probe",
                                    role,
                                    turn->URL,
                                    turn->Username,
                                    turn->Password,
                                    "stun:" + server + ":3478"};
  };
  Figures figures;
  {
    Side answerer(argv(2, "answer"), dir / "answerer.log", forward(1));
    Side offerer(argv(1, "offer"), dir / "offerer.log", forward(0));
    {
      std::lock_guard lock(mu);
      sides[0] = &offerer;
      sides[1] = &answerer;
    }
    for (int round = 0; round <= rounds; ++round) {
      const std::string peer = "round" + std::to_string(round);
      offerer.Send(json{{"t", "go"}, {"peer", peer}}.dump());
      std::optional<double> ms;
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 15s, [&] { return !connected.empty(); })) {
          ms = connected.front();
          connected.pop_front();
        }
      }
      if (round > 0) {
        if (ms)
          figures.ms.push_back(*ms);
        else
          ++figures.failed;
      }
      for (Side* s : {&offerer, &answerer}) s->Send(json{{"t", "end"}, {"peer", peer}}.dump());
      std::this_thread::sleep_for(200ms);
    }
    std::lock_guard lock(mu);
    sides[0] = sides[1] = nullptr;
  }
  figures.pair = lastPair(dir / "offerer.log");
  return figures;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "probe")
    return probe(argv[2], argv[3], argv[4], argv[5], argv[6]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (geteuid() != 0 || std::getenv("VELTO_BENCH_NETNS") == nullptr) {
    std::printf(
        "call_connect_bench: skipped, it needs root and a network namespace of its own "
        "(run it through ctest, or: unshare --net -- env VELTO_BENCH_NETNS=1 %s)\n",
        argv[0]);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  velto::test::TempDir dir;

  struct Case {
    const char* name;
    vt::NatOptions options;
  };
  const Case cases[] = {
      {"direct (routed, no NAT)", {false, false, false, 0}},
      // A direct path exists through port-keeping NATs; which pair wins is ICE's race.
      {"cone NATs (a direct path exists)", {true, false, false, 0}},
      {"through TURN (symmetric NATs, no path)", {true, true, true, 0}},
  };
  std::vector<std::pair<const Case*, Figures>> results;
  for (const Case& c : cases) {
    auto figures = measure(self, dir.path(), c.options, rounds);
    if (!figures) return 1;
    results.emplace_back(&c, *figures);
  }
  std::printf("offer -> connected, %d calls each after a warm-up call (ms)\n", rounds);
  std::printf("%-40s %8s %8s %8s %7s\n", "path", "median", "p90", "max", "failed");
  bool ok = true;
  for (const auto& [c, f] : results) {
    std::printf("%-40s %8.0f %8.0f %8.0f %7d\n", c->name, percentile(f.ms, 0.5),
                percentile(f.ms, 0.9),
                f.ms.empty() ? 0.0 : *std::max_element(f.ms.begin(), f.ms.end()), f.failed);
    ok = ok && f.failed == 0;
  }
  for (const auto& [c, f] : results) std::printf("%s: caller's pair %s\n", c->name, f.pair.c_str());
  std::printf("goal through TURN: median <= 1000 ms\n");
  return ok ? 0 : 1;
}
