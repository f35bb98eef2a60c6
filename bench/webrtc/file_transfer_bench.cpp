// File transfer through DataChannelMedia on both ends: throughput and the peak memory the
// transfer adds, for files streamed from disk into Downloads. The channel is the in-memory pair
// of the tests, so the figures are of this code alone (framing, back-pressure, disk); the
// WebRTC figures come from the same transfer over a real channel (webrtc_transfer_bench).
//
// Sizes in MiB as the argument: CTest runs only the small one; by hand:
//   build/release/bin/file_transfer_bench --benchmark_filter='/(100|1024)/'
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "../../tests/media/webrtc/loopback_channel.hpp"
#include "../../tests/support/temp_dir.hpp"
#include "bench_memory.hpp"
#include "bench_payload.hpp"
#include "media/webrtc/data_channel_media.hpp"

namespace {

using namespace velto::webrtc;

void BM_FileTransferLoopback(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) * 1024 * 1024;
  velto::test::TempDir dir;
  const auto file = dir.path() / "payload.bin";
  velto::bench::WritePayloadFile(file, bytes);
  std::int64_t peakExtra = 0;
  for (auto _ : state) {
    auto [toBob, toAnn] = testing::LoopbackChannel::Pair("bob", "ann");
    DataChannelMedia ann(dir.path() / "ann", [](const std::string&) { return true; });
    DataChannelMedia bob(dir.path() / "bob" / "Downloads", [](const std::string&) { return true; });
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bob.SetOnTransfer([&](const TransferUpdate& u) {
      if (u.state != TransferState::Finished && u.state != TransferState::Failed) return;
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    ann.setupDataChannel("bob", toBob);
    bob.setupDataChannel("ann", toAnn);
    const velto::bench::PeakMemory memory;
    if (!ann.SendFile("bob", file).empty()) state.SkipWithError("no channel");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    peakExtra = std::max(peakExtra, memory.ExtraBytes());
    lock.unlock();
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() / "bob");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_extra_MiB"] = static_cast<double>(peakExtra) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FileTransferLoopback)
    ->Arg(4)
    ->Arg(100)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
