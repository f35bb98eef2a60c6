// Round trip of 1 KiB text frames over loopback ws: one write, one echoed read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/ws_connection.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void BM_WsRoundTrip1KiB(benchmark::State& state) {
  // Server and connection are set up before the loop, so the handshake is not in the samples.
  velto::net::nettest::WsTestServer server;
  auto dialled = velto::net::WsConnection::Dial(server.url(), 3s);
  if (!dialled.conn) {
    state.SkipWithError(dialled.error.c_str());
    return;
  }
  auto& conn = *dialled.conn;
  const std::string frame(1024, 'v');
  std::vector<double> micros;
  for (auto _ : state) {
    // The clock covers the write and the wait for the echo; a failure in either ends the
    // benchmark.
    auto start = Clock::now();
    std::string error = conn.WriteText(frame);
    auto r = conn.ReadText(5s);
    if (!error.empty() || !r.ok()) {
      state.SkipWithError(error.empty() ? r.error.c_str() : error.c_str());
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs sorted samples. The index is p * (n - 1) rounded down: for 1000 samples, p99 is 989.01,
  // so index 989.
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  std::printf("ws round trip 1 KiB over loopback: n=%zu p50=%.1f us p99=%.1f us\n", micros.size(),
              pct(0.50), pct(0.99));
  // Doubled because each frame crosses the connection twice.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1024);
}
// Wall time, since CPU time would leave out the waiting for the echo.
BENCHMARK(BM_WsRoundTrip1KiB)->UseRealTime();

}  // namespace
