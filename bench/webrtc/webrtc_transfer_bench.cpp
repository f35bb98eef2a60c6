// A file over a real WebRTC data channel between two call managers on loopback: throughput and
// the peak memory the transfer adds to the process (both ends live in it, so the figure covers
// the sender's queue and the receiver's buffers together).
//
// Sizes in MiB as the argument: CTest runs only the small one; by hand:
//   build/release/bin/webrtc_transfer_bench --benchmark_filter='/(100|1024)/'
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include "../../tests/media/webrtc/call_pair.hpp"
#include "../../tests/support/temp_dir.hpp"
#include "bench_memory.hpp"
#include "bench_payload.hpp"
#include "media/webrtc/data_channel_media.hpp"

namespace {

using namespace velto::webrtc;

struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TransferUpdate> update;
  void set(const TransferUpdate& u) {
    if (u.state != TransferState::Finished && u.state != TransferState::Failed) return;
    std::lock_guard lock(mu);
    update = u;
    cv.notify_all();
  }
  TransferUpdate wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return update.has_value(); });
    return *update;
  }
};

void BM_FileTransferWebrtc(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) * 1024 * 1024;
  velto::test::TempDir dir;
  const auto file = dir.path() / "payload.bin";
  velto::bench::WritePayloadFile(file, bytes);
  std::int64_t peakExtra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::CallPair pair;
    DataChannelMedia alice(dir.path() / "a", [](const std::string&) { return true; });
    DataChannelMedia bob(dir.path() / "b" / "Downloads", [](const std::string&) { return true; });
    pair.alice->SetOnDataChannel([&](const std::string& peer, std::shared_ptr<DataChannel> c) {
      alice.setupDataChannel(peer, c);
    });
    pair.bob->SetOnDataChannel([&](const std::string& peer, std::shared_ptr<DataChannel> c) {
      bob.setupDataChannel(peer, c);
    });
    Finished done;
    bob.SetOnTransfer([&](const TransferUpdate& u) { done.set(u); });
    if (!pair.Connect(SessionMedia::DataOnly).empty() || !pair.WaitConnected() ||
        !testing::Eventually([&] { return bob.ChannelFor("alice") != nullptr; },
                             std::chrono::seconds(5))) {
      state.SkipWithError("no session");
      break;
    }
    const velto::bench::PeakMemory memory;
    state.ResumeTiming();
    alice.SendFile("bob", file);
    const TransferUpdate got = done.wait();
    state.PauseTiming();
    peakExtra = std::max(peakExtra, memory.ExtraBytes());
    if (got.state != TransferState::Finished || got.doneBytes != bytes)
      state.SkipWithError(("transfer failed: " + got.error).c_str());
    alice.EndSession("bob");
    bob.EndSession("alice");
    std::filesystem::remove_all(dir.path() / "b");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_extra_MiB"] = static_cast<double>(peakExtra) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FileTransferWebrtc)
    ->Arg(8)
    ->Arg(100)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
