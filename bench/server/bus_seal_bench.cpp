// What sealing costs each bus message: one HMAC-SHA-256 to seal on the sending node and one to
// open on the receiving one, over frames of the sizes relaying carries.
#include <benchmark/benchmark.h>

#include <string>

#include "server/bus_seal.hpp"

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

}  // namespace
