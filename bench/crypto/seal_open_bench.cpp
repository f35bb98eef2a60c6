// Seal+open throughput of our box against libsodium's crypto_box_easy/crypto_box_open_easy
// called directly with preallocated buffers, on 64 B, 1 KiB and 64 KiB. At the end it prints
// the throughput ratio ours/raw for each size (1.00 means no overhead).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/e2ee/shared_box.hpp"

namespace {

using namespace velto::e2ee;

struct Keys {
  KeyPair alice = GenerateKeyPair().pair;
  KeyPair bob = GenerateKeyPair().pair;
};
const Keys& keys() {
  static const Keys k;
  return k;
}

Bytes messageOf(std::int64_t size) {
  Bytes m(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 13);
  return m;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSealOpen(benchmark::State& state) {
  const Keys& k = keys();
  const Bytes message = messageOf(state.range(0));
  Bytes sealed(kNonceBytes + kMacBytes + message.size());
  Bytes opened(message.size());
  for (auto _ : state) {
    randombytes_buf(sealed.data(), kNonceBytes);
    if (crypto_box_easy(sealed.data() + kNonceBytes, message.data(), message.size(), sealed.data(),
                        k.bob.Public.data(), k.alice.Private.data()) != 0 ||
        crypto_box_open_easy(opened.data(), sealed.data() + kNonceBytes,
                             sealed.size() - kNonceBytes, sealed.data(), k.alice.Public.data(),
                             k.bob.Private.data()) != 0)
      state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  finish(state);
}

void BM_OursSealOpen(benchmark::State& state) {
  const Keys& k = keys();
  const Bytes message = messageOf(state.range(0));
  for (auto _ : state) {
    BytesResult sealed = Encrypt(message, k.bob.Public, k.alice.Private);
    BytesResult opened = Decrypt(sealed.bytes, k.alice.Public, k.bob.Private);
    if (!opened.error.empty()) state.SkipWithError(opened.error.c_str());
    benchmark::DoNotOptimize(opened.bytes.data());
  }
  finish(state);
}

void BM_SharedBoxSealOpen(benchmark::State& state) {
  const Keys& k = keys();
  const Bytes message = messageOf(state.range(0));
  const auto sender = SharedBox::Make(k.bob.Public, k.alice.Private);
  const auto receiver = SharedBox::Make(k.alice.Public, k.bob.Private);
  for (auto _ : state) {
    BytesResult sealed = sender->Encrypt(message);
    BytesResult opened = receiver->Decrypt(sealed.bytes);
    if (!opened.error.empty()) state.SkipWithError(opened.error.c_str());
    benchmark::DoNotOptimize(opened.bytes.data());
  }
  finish(state);
}

void BM_SealedTextSealOpen(benchmark::State& state) {
  const Keys& k = keys();
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    TextResult sealed = SealText(message, k.bob.Public, k.alice.Private);
    std::string opened = OpenSealedText(sealed.text, k.alice.Public, k.bob.Private);
    if (opened.size() != message.size()) state.SkipWithError("text did not open");
    benchmark::DoNotOptimize(opened.data());
  }
  finish(state);
}

#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_RawSealOpen)->SIZES;
BENCHMARK(BM_OursSealOpen)->SIZES;
BENCHMARK(BM_SharedBoxSealOpen)->SIZES;
BENCHMARK(BM_SealedTextSealOpen)->SIZES;

// Keeps each benchmark's time per iteration (the median when repetitions are asked for) so the
// ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[key] = run.GetAdjustedRealTime();
        medians_.insert(key);
      } else if (run.run_type == Run::RT_Iteration && !medians_.count(key)) {
        seconds_[key] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (const char* size : {"64", "1024", "65536"}) {
      const double raw = lookup("BM_RawSealOpen", size);
      if (raw <= 0) continue;
      std::printf("seal+open throughput ours/raw at %5s B: Encrypt+Decrypt %.2f", size,
                  ratio(raw, lookup("BM_OursSealOpen", size)));
      std::printf(", SharedBox %.2f", ratio(raw, lookup("BM_SharedBoxSealOpen", size)));
      std::printf(", sealed text (with hex) %.2f\n",
                  ratio(raw, lookup("BM_SealedTextSealOpen", size)));
    }
  }

 private:
  double lookup(const std::string& name, const std::string& size) const {
    auto it = seconds_.find(name + "/" + size);
    return it == seconds_.end() ? 0 : it->second;
  }
  static double ratio(double raw, double ours) { return ours > 0 ? raw / ours : 0; }

  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
