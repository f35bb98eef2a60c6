// End-to-end delivery of one envelope over the mesh in a 30-node local DHT on loopback: the
// sender's SendSignal (provider lookup of the rendezvous name, connection, stream) until the
// recipient's handler has the bytes. Pairs rotate, so most sends meet their peer for the first
// time; the goal is 500 ms. With VELTO_JS_PEER_DIR set, 5 of the 30 are js-libp2p kad-dht
// nodes, so records and lookups also pass through js. The framed exchange is measured too, from
// the call until the recipient's reply is back, for an envelope and for the largest frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "js_peer.hpp"
#include "mesh/p2p_manager.hpp"

namespace velto::p2p {
namespace {

constexpr int kNodes = 30;
constexpr int kJsNodes = 5;
const std::string kEnvelope =
    R"({"type":"msg","sender":"bench","recipient":"x","body":"enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";

std::string UserOf(int i) {
  return "bench-user-" + std::to_string(i);
}
std::string SecretOf(int i) {
  return "bench-secret-" + std::to_string(i);
}

// Counts deliveries for one node. The stream handler raises the count under the mutex and wakes
// Deliver, which needs to know only that something came.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t received = 0;
};

class LocalMesh {
 public:
  LocalMesh() {
    const bool js = std::getenv("VELTO_JS_PEER_DIR") != nullptr;
    ours_ = js ? kNodes - kJsNodes : kNodes;
    for (int i = 0; i < ours_; ++i) {
      P2PManagerOptions options;
      options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
      options.mdns = false;
      options.bootstrapPeers.clear();
      options.dhtServerMode = true;  // the nodes are the whole DHT
      options.legacySignal = true;
      if (i > 0) options.bootstrapPeers.push_back(first_);
      auto node = NewP2PManager(UserOf(i), Ed25519Identity::Generate(), options);
      auto inbox = std::make_shared<Inbox>();
      node->SetStreamHandler([inbox](Bytes, const PeerId&) {
        std::lock_guard lock(inbox->mu);
        ++inbox->received;
        inbox->cv.notify_all();
      });
      node->SetFrameHandler([](Bytes, const PeerId&) { return Bytes{'o', 'k'}; });
      if (i == 0) first_ = node->ListenAddrs().at(0).WithPeer(node->Id()).ToString();
      inboxes_.push_back(inbox);
      nodes_.push_back(std::move(node));
    }
    for (int i = 0; js && i < kJsNodes; ++i) {
      js_.push_back(std::make_unique<testing::JsPeer>(std::vector<std::string>{"--kad"}));
      auto& j = *js_.back();
      auto& target = *nodes_[(i + 1) % ours_];
      j.Command(
          {{"cmd", "dial"}, {"addr", target.ListenAddrs().at(0).WithPeer(target.Id()).ToString()}});
      for (int t = 0; t < 100; ++t) {
        if (j.Command({{"cmd", "kadPeers"}})["size"].get<std::size_t>() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    for (int i = 0; i < ours_; ++i)
      nodes_[i]->SetRendezvousNames({kRendezvousPrefix + UserOf(i), SecretOf(i)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until &&
           std::any_of(nodes_.begin(), nodes_.end(),
                       [](const auto& n) { return n->Announcements() == 0; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bool Ready() const {
    return std::all_of(nodes_.begin(), nodes_.end(),
                       [](const auto& n) { return n->Announcements() > 0; });
  }

  // Seconds from the send until the recipient has the envelope.
  double Deliver(int from, int to) {
    Inbox& inbox = *inboxes_[to];
    std::size_t before;
    {
      std::lock_guard lock(inbox.mu);
      // Read before sending, so an envelope that arrives before the wait begins still satisfies
      // the condition.
      before = inbox.received;
    }
    const auto start = std::chrono::steady_clock::now();
    nodes_[from]->SendSignal(UserOf(to), AsBytes(kEnvelope));
    std::unique_lock lock(inbox.mu);
    // Gives up after 10 seconds, and the time returned is then about 10 seconds.
    inbox.cv.wait_for(lock, std::chrono::seconds(10), [&] { return inbox.received > before; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Seconds from the call until the recipient's reply is back.
  double Exchange(int from, int to, ByteView payload) {
    const auto start = std::chrono::steady_clock::now();
    nodes_[from]->Exchange(SecretOf(to), nodes_[to]->Id(), payload);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::size_t RoutingTableSize(int i) { return nodes_[i]->RoutingTableSize(); }
  int Ours() const { return ours_; }

 private:
  int ours_ = 0;
  std::string first_;
  std::vector<std::unique_ptr<testing::JsPeer>> js_;
  std::vector<std::unique_ptr<P2PManager>> nodes_;
  std::vector<std::shared_ptr<Inbox>> inboxes_;
};

LocalMesh& Mesh() {
  // The framework may call the benchmark function several times while it settles the iteration
  // count; all calls share this one mesh.
  static LocalMesh mesh;
  return mesh;
}

void BM_SendSignalDelivery30Nodes(benchmark::State& state) {
  LocalMesh& mesh = Mesh();
  if (!mesh.Ready()) {
    state.SkipWithError("not every node could announce itself");
    return;
  }
  int pair = 0;
  double worst = 0;
  for (auto _ : state) {
    const int n = mesh.Ours();
    const int from = pair % n;
    // The offset runs from 1 to n - 1, so a node never sends to itself. With n = 30, pair 0 is 0
    // to 1, pair 29 is 29 to 0 and pair 30 is 0 to 2; pairs repeat after 870.
    const int to = (from + 1 + (pair / n) % (n - 1)) % n;
    ++pair;
    double took = mesh.Deliver(from, to);
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1000;
  state.counters["js_nodes"] = kNodes - mesh.Ours();
  state.counters["table_size_node0"] = static_cast<double>(mesh.RoutingTableSize(0));
}
BENCHMARK(BM_SendSignalDelivery30Nodes)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExchangeFrame30Nodes(benchmark::State& state) {
  LocalMesh& mesh = Mesh();
  if (!mesh.Ready()) {
    state.SkipWithError("not every node could announce itself");
    return;
  }
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  int pair = 0;
  double worst = 0;
  for (auto _ : state) {
    const int n = mesh.Ours();
    const int from = (pair + 3) % n;
    const int to = (from + 1 + (pair / n) % (n - 1)) % n;
    ++pair;
    double took = mesh.Exchange(from, to, AsBytes(payload));
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1000;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExchangeFrame30Nodes)
    ->Arg(static_cast<std::int64_t>(kEnvelope.size()))
    ->Arg(static_cast<std::int64_t>(kSignalFrameLimit))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::p2p
