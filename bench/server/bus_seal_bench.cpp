// What sealing costs each bus message: one keyed BLAKE2b to seal on the sending node and one to
// open on the receiving one, over frames of the sizes relaying carries; and what the replay
// filter adds to each message received, with the node's part of it full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "server/cluster/bus_replay_filter.hpp"
#include "server/cluster/bus_seal.hpp"

namespace {

velto::server::BusSeal MakeSeal() {
  std::string error;
  return *velto::server::BusSeal::FromSecret("a bus key for the benchmark, long enough", "n0",
                                             error);
}

void SealAndOpen(benchmark::State& state) {
  auto seal = MakeSeal();
  const std::string subject = "vuruz.user.616e6e.n0";
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string sealed = seal.Seal(subject, {}, body);
    auto opened = seal.Open(subject, {}, sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SealAndOpen)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void ReplayFilterWhenFull(benchmark::State& state) {
  velto::server::BusReplayFilter filter(velto::server::BusSeal::kMaxSkew);
  std::uint64_t n = 0;
  const std::int64_t now = 1'000'000'000;
  auto next = [&] {
    // Ids are halves of MACs: spread like these.
    velto::server::BusReplayFilter::Id id{};
    std::uint64_t h = ++n * 0x9E3779B97F4A7C15ull;
    std::memcpy(id.data(), &h, sizeof h);
    std::memcpy(id.data() + 8, &n, sizeof n);
    return id;
  };
  for (std::size_t i = 0; i < velto::server::BusReplayFilter::kMaxPerNode; ++i)
    filter.FirstSight("n0", now, next(), now);
  for (auto _ : state) benchmark::DoNotOptimize(filter.FirstSight("n0", now + 1, next(), now + 1));
}
BENCHMARK(ReplayFilterWhenFull);

}  // namespace
