// Drives a real vuruz over loopback: N signed-in clients each send "msg" envelopes with 1 KiB
// bodies to the next client in a ring. Prints relayed envelopes per second, the send-to-receive
// latency (p50, p99), the server's resident memory per idle signed-in connection, and how fast
// the offline queue is handed over at sign-in.
//   server_load --benchmark_filter=Relay/256        one size by hand
// Everything is bounded: fixed client counts, fixed bursts, and timeouts on every wait.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vuruz_process.hpp"
#include "ws_test_client.hpp"

namespace {

using namespace velto::testing;
using Clock = std::chrono::steady_clock;

// Each client sends this many before the round waits for anything: with 256 clients, 2048
// envelopes are sent per iteration.
constexpr int kBurstPerClient = 8;

// Servers still running, so a failing run stops them rather than leaving them behind.
std::vector<VuruzProcess*>& liveServers() {
  static std::vector<VuruzProcess*> live;
  return live;
}

// A load run whose server fails is a broken build, not a figure: stop with an error status.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "server_load: %s\n", why.c_str());
  for (VuruzProcess* server : liveServers()) server->Stop();
  // _Exit runs no destructors, so ~Rig gets no chance to stop its server; that is why the loop
  // above does it.
  std::_Exit(1);
}
constexpr std::size_t kBodyBytes = 1024;

// Takes the number from the VmRSS line: past the six-character label, stol skips the blanks and
// stops at the unit. Gives -1 when the file or the line is missing.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

VuruzMessage envelope(const std::string& type, const std::string& sender,
                      const std::string& recipient, const std::string& body) {
  VuruzMessage m;
  m.Type = type;
  m.Sender = sender;
  m.Recipient = recipient;
  m.Body = body;
  return m;
}

// A server with `n` signed-in clients on one shared client loop.
struct Rig {
  // The constructor reports failure through `error`, not by throwing, and stops adding clients at
  // the first one that fails. Callers must check `error` before they use the rig.
  explicit Rig(int n) : dir(MakeTempDir("vuruz-bench")), loop(4) {
    server = std::make_unique<VuruzProcess>(
        dir, std::vector<std::string>{"--rate", "0", "--queue-limit", "100000", "--io-threads", "4",
                                      "--max-connections", "100000"});
    error = server->Start();
    if (!error.empty()) return;
    liveServers().push_back(server.get());
    for (int i = 0; i < n && error.empty(); ++i) addClient("load" + std::to_string(i));
  }
  ~Rig() {
    // Order matters: the clients go while their loop and the server still exist, the server leaves
    // the live list before its object dies, and the directory is removed only once the server has
    // stopped.
    clients.clear();
    std::erase(liveServers(), server.get());
    if (server) server->Stop();
    std::filesystem::remove_all(dir);
  }

  // Registers and verifies an account on one connection, then signs in on a second one that is
  // kept. Every failure sets `error` and returns early; name and client are appended together at
  // the end, so the same index in both vectors means the same user.
  void addClient(const std::string& name) {
    std::string password = name + "-password";
    std::string email = name + "@bench.test";
    {
      // The block ends the registration connection before the sign-in, so each account holds a
      // single connection afterwards, which the memory figure per connection relies on.
      WsTestClient reg(&loop);
      if (!(error = reg.Connect(server->Port())).empty()) return;
      VuruzMessage r = envelope("register", name, "", password);
      r.Email = email;
      reg.Send(r);
      if (!reg.Expect("register_result", 10s)) {
        error = "no register_result for " + name;
        return;
      }
      auto code = server->CodeFor(email, 10s);
      if (!code) {
        error = "no code for " + name;
        return;
      }
      reg.Send(envelope("verify_email", name, "", *code));
      // The answer to the code has the same type as the answer to the registration, so the first
      // one must be taken off before this wait.
      auto v = reg.Expect("register_result", 10s);
      if (!v || !v->Error.empty()) {
        error = "verification failed for " + name + ": " + (v ? v->Error : "no answer");
        return;
      }
    }
    auto c = std::make_unique<WsTestClient>(&loop);
    if (!(error = c->Connect(server->Port())).empty()) return;
    c->Send(envelope("auth", name, "", password));
    auto a = c->Expect("auth_result", 10s);
    if (!a || a->Status != "ok") {
      error = "sign-in failed for " + name;
      return;
    }
    names.push_back(name);
    clients.push_back(std::move(c));
  }

  std::filesystem::path dir;
  // Declared before the clients that point to it, so it is destroyed after them.
  ClientLoop loop;
  std::unique_ptr<VuruzProcess> server;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  std::string error;
};

// Receipts of one round: latencies in microseconds.
struct Receipts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies;
  std::size_t expected = 0;

  void add(double us) {
    std::lock_guard lock(mu);
    latencies.push_back(us);
    // Waking the waiter only at the target spares a wake-up per message.
    if (latencies.size() >= expected) cv.notify_all();
  }
};

// The ';' ends the digits for the parser at the other end. The padding fills up to 1024 bytes: a
// 15-digit count makes a 16-byte stamp and 1008 'x'. A 64-bit count never comes near the body
// size, so the subtraction cannot wrap.
std::string timedBody(Clock::time_point at) {
  std::string stamp = std::to_string(at.time_since_epoch().count()) + ";";
  return stamp + std::string(kBodyBytes - stamp.size(), 'x');
}

void BM_Relay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The library may call this function several times per size while it settles the iteration
  // count; keeping the rigs here avoids signing all clients in again each time.
  static std::map<int, std::unique_ptr<Rig>> rigs;
  auto& rig = rigs[n];
  if (!rig) rig = std::make_unique<Rig>(n);
  if (!rig->error.empty()) fail(rig->error);
  Receipts receipts;
  for (auto& c : rig->clients) {
    c->ClearInbox();
    // The callback refers to the local `receipts`, while the clients outlive this call inside
    // `rigs`; it has to be taken off again before the function returns.
    c->OnFrame([&receipts](std::string_view frame) {
      auto d = velto::protocol::DecodeJson(frame);
      if (!d.message || d.message->Type != "msg") return;
      const std::string& body = d.message->Body;
      long long sent = 0;
      std::from_chars(body.data(), body.data() + body.size(), sent);
      auto now = Clock::now().time_since_epoch().count();
      // Sender and receiver share one process and one clock, so the difference is a true latency.
      // Dividing by 1000 takes the clock's ticks to be nanoseconds, as they are in libstdc++.
      receipts.add(static_cast<double>(now - sent) / 1000.0);
    });
  }
  std::size_t relayed = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(receipts.mu);
      // Set before the first send: once receipts of this round were in the list, the target would
      // come out too high and the wait would run into its timeout. With 8 clients it goes 64, 128,
      // 192.
      receipts.expected = receipts.latencies.size() + static_cast<std::size_t>(n) * kBurstPerClient;
    }
    for (int b = 0; b < kBurstPerClient; ++b)
      for (int i = 0; i < n; ++i) {
        // The modulo closes the ring: of 8 clients, number 7 sends to number 0.
        const auto& to = rig->names[(i + 1) % n];
        rig->clients[i]->Send(envelope("msg", rig->names[i], to, timedBody(Clock::now())));
      }
    std::unique_lock lock(receipts.mu);
    if (!receipts.cv.wait_for(lock, 30s,
                              [&] { return receipts.latencies.size() >= receipts.expected; })) {
      fail("messages were lost or the server stalled");
    }
    relayed = receipts.latencies.size();
  }
  for (auto& c : rig->clients) c->OnFrame({});
  std::lock_guard lock(receipts.mu);
  auto& l = receipts.latencies;
  if (l.empty()) return;
  std::sort(l.begin(), l.end());
  // `relayed` counts all iterations together, and kIsRate divides it by the run's elapsed time.
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(relayed), benchmark::Counter::kIsRate);
  // Indexes into the sorted list: of 64 latencies, p50 is entry 32 and p99 entry 63.
  state.counters["p50_us"] = l[l.size() / 2];
  state.counters["p99_us"] = l[std::min(l.size() - 1, l.size() * 99 / 100)];
}
// Wall-clock time, because this thread spends much of a round waiting and its CPU time would make
// the rate look far too high.
BENCHMARK(BM_Relay)->Arg(8)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each iteration starts a server of its own, so memory left from an earlier size cannot blur the
// baseline. The counters are overwritten per iteration, which fits the single iteration set below.
void BM_IdleConnectionMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Rig rig(0);
    if (!rig.error.empty()) fail(rig.error);
    // One sign-in first, so that lazily built parts of the server are counted in the baseline.
    rig.addClient("warmup");
    std::this_thread::sleep_for(200ms);
    long before = rssKiB(rig.server->Pid());
    for (int i = 0; i < n && rig.error.empty(); ++i) rig.addClient("idle" + std::to_string(i));
    if (!rig.error.empty()) fail(rig.error);
    std::this_thread::sleep_for(200ms);
    long after = rssKiB(rig.server->Pid());
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    // Only the growth is divided, so the server itself and the warm-up client drop out: 20000 KiB
    // before and 36000 after with 500 clients gives 32 KiB each.
    state.counters["KiB_per_idle_connection"] = static_cast<double>(after - before) / n;
  }
}
BENCHMARK(BM_IdleConnectionMemory)
    ->Arg(16)
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The offline queue handed over at sign-in: `n` queued messages with ids, from the sign-in result
// to the last one read, by a client that acknowledges each one as it arrives (1) or not (0).
// Prints the hand-over rate; a client's acknowledgements replace the delete after each write.
void BM_QueueHandOver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool acks = state.range(1) != 0;
  Rig rig(0);
  if (!rig.error.empty()) fail(rig.error);
  rig.addClient("ann");
  rig.addClient("bob");
  if (!rig.error.empty()) fail(rig.error);
  auto& ann = *rig.clients[0];
  rig.clients[0]->Send(envelope("friend_request", "ann", "bob", ""));
  if (!rig.clients[1]->Expect("friend_request", 10s)) fail("no friend request");
  rig.clients[1]->Send(envelope("friend_accept", "ann", "", ""));
  if (!ann.Expect("friend_accepted", 10s)) fail("no friendship");
  rig.clients[1].reset();
  if (!ann.Expect("friend_status", 10s)) fail("bob did not go");
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      VuruzMessage m = envelope("msg", "ann", "bob", std::string(kBodyBytes, 'q'));
      char id[33];
      std::snprintf(id, sizeof id, "%016x%016x", round, i);
      m.ID = id;
      ann.Send(m);
    }
    for (int i = 0; i < n; ++i)
      if (!ann.Expect("msg_status", 10s)) fail("a message was not queued");
    WsTestClient bob(&rig.loop);
    if (!bob.Connect(rig.server->Port()).empty()) fail("bob cannot connect");
    VuruzMessage auth = envelope("auth", "bob", "", "bob-password");
    if (acks) auth.Status = "acks";
    bob.Send(auth);
    if (!bob.Expect("auth_result", 10s)) fail("bob cannot sign in");
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto m = bob.Expect("msg", 10s);
      if (!m) fail("a queued message did not arrive");
      if (!acks) continue;
      VuruzMessage ack = envelope("msg_ack", "bob", "", "");
      ack.ID = m->ID;
      bob.Send(ack);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Every acknowledgement taken before bob goes, so the next round starts from an empty queue.
    bob.Send(envelope("search", "bob", "", "nobody-by-this-name"));
    if (!bob.Expect("search_results", 10s)) fail("no answer after the acknowledgements");
    bob.Close();
    if (!ann.Expect("friend_status", 10s)) fail("bob did not go");
    ++round;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(n) * round, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueHandOver)
    ->Args({20, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
