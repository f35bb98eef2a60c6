// What hostile peers can take from a mesh node with its default limits, on loopback. Three
// processes, so that each heap figure is the node's alone:
//   1. one hostile connection (from 127.0.0.2) runs every attack on it in turn: streams that fill
//      their windows on each protocol the node serves, pings it never reads, an ADD_PROVIDER
//      whose address is all /p2p-circuit parts, then a 4 GiB frame for a stream never opened.
//      Printed: the node's peak heap growth (goal: at most 16 MiB) and what its budgets held.
//   2. the same address runs everything at once (silent sockets renewed every 9 s, idle
//      upgraded connections from fresh identities, several connections of part 1) while honest
//      peers, each from an address of its own, connect, ping and leave. Printed: how many
//      honest rounds succeeded and how long they took, with and without the attack.
// Usage: p2p_hostile_bench [--quick]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostile_peer.hpp"
#include "mesh/host.hpp"
#include "mesh/io_thread.hpp"
#include "mesh/kad_dht.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/ping_service.hpp"
#include "mesh/signal_protocol.hpp"

namespace velto::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sizes {
  int streams = 500;
  int pings = 2000000;
  int honestPeers = 200;
  int hostileConnections = 4;
  int idleIdentities = 512;
  std::chrono::seconds attackTime{30};
};

double MiB(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

std::size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// --- the hostile side ---------------------------------------------------------------------

Bytes Filler(std::size_t n) {
  return Bytes(n, 0x5a);
}

enum Stage : unsigned { kStreams = 1, kAddProvider = 2, kPings = 4, kHugeFrame = 8, kAll = 15 };

// The chosen attacks, in this order, on one connection; returns how far it got before the node
// cut it off. The huge frame comes last: everything after its header is its payload.
Task<std::string> OneHostileConnection(Multiaddr target, Sizes sz, std::string from,
                                       unsigned stages = kAll) {
  std::unique_ptr<HostilePeer> peer;
  const auto identity = Ed25519Identity::Generate();
  try {
    peer = co_await HostilePeer::Connect(from, target, identity);
  } catch (const std::exception& e) {
    co_return std::string("refused at connect: ") + e.what();
  }
  std::string stage = "streams";
  try {
    const char* protocols[] = {kPingProtocol, kSignalProtocol, kKadProtocol, "/ipfs/id/push/1.0.0",
                               "/nobody/1.0.0"};
    std::uint32_t id = 1;
    for (int i = 0; i < sz.streams && (stages & kStreams); ++i, id += 2) {
      // The proposal, then the rest of the window in one frame: nothing past what may be sent.
      const std::string protocol = protocols[i % 5];
      co_await peer->OpenStream(id, protocol);
      const Bytes rest = Filler(kYamuxInitialWindow - 64);
      co_await peer->Frame(YamuxType::kData, 0, id, static_cast<std::uint32_t>(rest.size()), rest);
    }
    stage = "add_provider";
    if (stages & kAddProvider) {
      KadMessage add;
      add.type = KadMessageType::kAddProvider;
      add.key = Bytes(34, 0x12);
      Bytes addr = Multiaddr::Tcp("127.0.0.2", 4001).ToBytes();
      for (int i = 0; i < 30000; ++i) Append(addr, Bytes{0xa2, 0x02});
      add.providerPeers = {{identity.Id().bytes(), {addr}}};
      const std::string kad = kKadProtocol;
      const Bytes framed = FrameKadMessage(add);
      co_await peer->OpenStream(id, kad, framed);
      id += 2;
    }
    stage = "pings";
    Bytes batch;
    for (int i = 0; i < sz.pings && (stages & kPings); ++i) {
      auto h = YamuxHeader{YamuxType::kPing, yamux_flag::kSyn, 0, static_cast<std::uint32_t>(i)};
      auto e = h.Encode();
      batch.insert(batch.end(), e.begin(), e.end());
      if (batch.size() >= 12 * 8192) {
        co_await peer->Write(batch);
        batch.clear();
      }
    }
    stage = "huge frame";
    if (stages & kHugeFrame) {
      co_await peer->Frame(YamuxType::kData, 0, id + 1000, 0xFFFFFFFF);
      const Bytes junk = Filler(1024 * 1024);
      for (int i = 0; i < 64; ++i) co_await peer->Write(junk);
    }
    stage = "held open";
    asio::steady_timer hold(co_await asio::this_coro::executor, 2s);
    co_await hold.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    peer->Abort();
    co_return "cut off during " + stage;
  }
  peer->Abort();
  co_return "never cut off (held open to the end)";
}

// Part 2's attacker: everything from one address at once until `until`.
void AttackEverything(const Multiaddr& target, const Sizes& sz, Clock::time_point until) {
  IoThread io;
  std::atomic<int> refusedIdle{0}, heldIdle{0};
  // Silent sockets, renewed every 9 s (just under the node's 10 s handshake time-out).
  std::thread silent([&] {
    IoThread sio;
    while (Clock::now() < until) {
      std::vector<std::shared_ptr<tcp::socket>> socks;
      for (int i = 0; i < 64; ++i) {
        try {
          socks.push_back(sio.Run([](Multiaddr t) -> Task<std::shared_ptr<tcp::socket>> {
            const std::string from = "127.0.0.2";
            co_return std::make_shared<tcp::socket>(co_await ConnectFrom(from, t));
          }(target)));
        } catch (const std::exception&) {
        }
      }
      for (int i = 0; i < 90 && Clock::now() < until; ++i) std::this_thread::sleep_for(100ms);
      sio.Call([&] { socks.clear(); });
    }
  });
  // Idle upgraded connections from fresh identities.
  std::vector<std::shared_ptr<YamuxSession>> idle;
  for (int i = 0; i < sz.idleIdentities && Clock::now() < until; ++i) {
    try {
      auto up = io.Run(UpgradeFrom("127.0.0.2", target, Ed25519Identity::Generate()));
      io.Call([&] { up.session->Start(nullptr, nullptr); });
      idle.push_back(up.session);
    } catch (const std::exception&) {
      ++refusedIdle;
    }
  }
  heldIdle = static_cast<int>(io.Call([&] {
    return std::count_if(idle.begin(), idle.end(), [](auto& s) { return !s->closed(); });
  }));
  // Hostile connections, one after another while the time lasts.
  std::vector<std::thread> floods;
  for (int c = 0; c < sz.hostileConnections; ++c)
    floods.emplace_back([&] {
      IoThread fio;
      while (Clock::now() < until) fio.Run(OneHostileConnection(target, sz, "127.0.0.2"));
    });
  for (auto& t : floods) t.join();
  silent.join();
  io.Call([&] {
    for (auto& s : idle) s->Close();
  });
  std::printf("attacker: %d idle identities refused, %d still held after the burst\n",
              refusedIdle.load(), heldIdle.load());
}

// --- the honest side ----------------------------------------------------------------------

// One honest peer: connect from its own address, ping over the ping protocol, leave.
Task<bool> HonestRound(Multiaddr target, std::string from) {
  try {
    const auto identity = Ed25519Identity::Generate();
    auto up = co_await UpgradeFrom(from, target, identity);
    up.session->Start([](std::shared_ptr<MuxedStream> s) { s->Reset(); }, nullptr);
    auto stream = up.session->OpenStream();
    const std::vector<std::string> ping(1, kPingProtocol);
    co_await SelectProtocol(*stream, ping);
    std::uint8_t out[kPingBlock] = {1, 2, 3}, in[kPingBlock];
    co_await stream->Write(out);
    co_await ReadExact(*stream, in);
    stream->CloseWrite();
    up.session->Close();
    co_return std::memcmp(out, in, kPingBlock) == 0;
  } catch (const std::exception&) {
    co_return false;
  }
}

struct HonestFigures {
  int ok = 0, tried = 0;
  std::vector<double> ms;
};

HonestFigures HonestPeers(const Multiaddr& target, int peers, Clock::time_point until) {
  HonestFigures f;
  IoThread io;
  do {
    for (int i = 0; i < peers; ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i % 250);
      auto start = Clock::now();
      bool ok = io.Run(HonestRound(target, from));
      f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++f.tried;
      f.ok += ok;
    }
  } while (Clock::now() < until);
  std::sort(f.ms.begin(), f.ms.end());
  return f;
}

void PrintHonest(const char* when, const HonestFigures& f) {
  auto at = [&](double q) {
    return f.ms.empty() ? 0.0 : f.ms[static_cast<std::size_t>(q * (f.ms.size() - 1))];
  };
  std::printf(
      "honest peers %s: %d of %d rounds succeeded; connect+ping median %.1f ms, p99 %.1f ms\n",
      when, f.ok, f.tried, at(0.5), at(0.99));
}

// --- the node -----------------------------------------------------------------------------

struct Victim {
  IoThread io;
  std::shared_ptr<Host> host;
  std::shared_ptr<KadDht> dht;
  Victim() {
    io.Call([&] {
      HostOptions o;
      o.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
      // Every peer here is on loopback, each from an address of its own.
      o.perAddrLimitsOnLoopback = true;
      host = Host::Create(io.executor(), Ed25519Identity::Generate(), o);
      host->Start();
      ServeSignal(*host, [](Bytes, const PeerId&) {});
      dht = KadDht::Create(host, {});
      dht->Start();
    });
  }
  ~Victim() {
    io.Call([&] {
      dht->Stop();
      host->Stop();
    });
    io.Call([&] {
      dht.reset();
      host.reset();
    });
  }
  Multiaddr Addr() {
    return io.Call([&] { return host->ListenAddrs().at(0).WithPeer(host->Id()); });
  }
};

// Samples the heap until stopped; the peak above the level at start.
class HeapWatch {
 public:
  HeapWatch()
      : base_(HeapInUse()), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), HeapInUse());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  double StopMiB() {
    stop_ = true;
    thread_.join();
    return MiB(static_cast<double>(peak_.load()) - static_cast<double>(base_));
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

pid_t Spawn(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    _exit(0);
  }
  return pid;
}

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

int Main(const Sizes& sz) {
  // Children are forked before the node starts any thread; they learn its address by pipe.
  int toAttacker[2], toHonest[2], fromAttacker[2];
  if (pipe(toAttacker) || pipe(toHonest) || pipe(fromAttacker)) return 1;
  pid_t attacker = Spawn([&] {
    auto target = *Multiaddr::Parse(ReadLine(toAttacker[0]));
    IoThread io;
    const std::pair<const char*, unsigned> attacks[] = {
        {"full windows on every protocol, then a huge ADD_PROVIDER", kStreams | kAddProvider},
        {"pings never read", kPings},
        {"4 GiB frame for a stream never opened (64 MiB sent)", kHugeFrame},
        {"all of them on one connection", kAll}};
    for (const auto& [what, stages] : attacks) {
      ReadLine(toAttacker[0]);  // the node is ready to measure
      std::string result = io.Run(OneHostileConnection(target, sz, "127.0.0.2", stages));
      std::printf("part 1, attacker: %s: %s\n", what, result.c_str());
      std::fflush(stdout);
      if (write(fromAttacker[1], "done\n", 5) < 0) _exit(1);
    }
    ReadLine(toAttacker[0]);  // part 2 starts
    AttackEverything(target, sz, Clock::now() + sz.attackTime);
  });
  pid_t honest = Spawn([&] {
    auto target = *Multiaddr::Parse(ReadLine(toHonest[0]));
    PrintHonest("without an attack", HonestPeers(target, sz.honestPeers, Clock::now()));
    std::fflush(stdout);
    ReadLine(toHonest[0]);
    // Let the attack get going first.
    std::this_thread::sleep_for(2s);
    PrintHonest("during the attack",
                HonestPeers(target, sz.honestPeers, Clock::now() + sz.attackTime - 4s));
  });

  Victim victim;
  const std::string addr = victim.Addr().ToString() + "\n";
  // Part 1: honest peers get their calm run first, then the single hostile connection.
  if (write(toHonest[1], addr.data(), addr.size()) < 0) return 1;
  std::this_thread::sleep_for(sz.attackTime / 6);
  if (write(toAttacker[1], addr.data(), addr.size()) < 0) return 1;
  double worst = 0;
  for (int attack = 0; attack < 4; ++attack) {
    // Each attack starts from a node with no connection left over from the one before.
    while (!victim.io.Call([&] { return victim.host->Connections().empty(); }))
      std::this_thread::sleep_for(20ms);
    std::size_t peakBudget = 0;
    HeapWatch heap;
    if (write(toAttacker[1], "go\n", 3) < 0) return 1;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      ReadLine(fromAttacker[0]);
      done = true;
    });
    while (!done) {
      peakBudget = std::max(
          peakBudget, victim.io.Call([&] { return victim.host->resources().system().memory; }));
      std::this_thread::sleep_for(10ms);
    }
    waiter.join();
    const double grew = heap.StopMiB();
    worst = std::max(worst, grew);
    std::printf("part 1, node: peak heap growth %.1f MiB; budgets held at most %.1f MiB\n", grew,
                MiB(static_cast<double>(peakBudget)));
    std::fflush(stdout);
  }
  std::printf(
      "part 1: the most one hostile connection made the node hold: %.1f MiB (goal <= 16 MiB)\n",
      worst);
  std::fflush(stdout);

  // Part 2: everything at once from 127.0.0.2, honest peers from 127.0.1.x.
  HeapWatch all;
  if (write(toAttacker[1], "go\n", 3) < 0 || write(toHonest[1], "go\n", 3) < 0) return 1;
  int status = 0;
  waitpid(honest, &status, 0);
  waitpid(attacker, &status, 0);
  auto stats = victim.io.Call([&] { return victim.host->stats(); });
  std::printf(
      "part 2, node: peak heap growth %.1f MiB; refused inbound %zu, trimmed %zu, "
      "refused streams %zu, accept failures %zu\n",
      all.StopMiB(), stats.refusedInbound, stats.trimmedConnections, stats.refusedStreams,
      stats.acceptFailures);
  return 0;
}

}  // namespace
}  // namespace velto::p2p::testing

int main(int argc, char** argv) {
  velto::p2p::testing::Sizes sz;
  if (argc > 1 && std::string(argv[1]) == "--quick") {
    sz.streams = 20;
    sz.pings = 20000;
    sz.honestPeers = 10;
    sz.hostileConnections = 1;
    sz.idleIdentities = 24;
    sz.attackTime = std::chrono::seconds(8);
  }
  return velto::p2p::testing::Main(sz);
}
