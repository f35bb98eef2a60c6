// Seal+open throughput of our box against libsodium's crypto_box_easy/crypto_box_open_easy
// called directly with preallocated buffers, on 64 B, 1 KiB and 64 KiB. BM_OursVsRaw prints the
// throughput ratio ours/raw for each size as a counter.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/e2ee/shared_box.hpp"

namespace {

using namespace velto::e2ee;

// One key pair for each side, used crosswise: sealing takes bob's public and alice's private key,
// opening takes alice's public and bob's private key.
struct Keys {
  KeyPair alice = GenerateKeyPair().pair;
  KeyPair bob = GenerateKeyPair().pair;
};
const Keys& keys() {
  // Built on first use and then shared, so key generation stays out of the measured loops.
  static const Keys k;
  return k;
}

Bytes messageOf(std::int64_t size) {
  Bytes m(static_cast<std::size_t>(size));
  // The cast keeps the low 8 bits: byte 19 is 247, byte 20 is 260 - 256 = 4. The content is the
  // same on every run.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 13);
  return m;
}

void finish(benchmark::State& state) {
  // Each message counts once although it is both sealed and opened, so the rate is for whole
  // seal+open pairs.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSealOpen(benchmark::State& state) {
  const Keys& k = keys();
  const Bytes message = messageOf(state.range(0));
  // Nonce first, then MAC and ciphertext. With libsodium's 24-byte nonce and 16-byte MAC, a
  // 64-byte message takes 104 bytes. Both buffers are allocated before the loop and reused.
  Bytes sealed(kNonceBytes + kMacBytes + message.size());
  Bytes opened(message.size());
  for (auto _ : state) {
    // A new nonce for each seal, as crypto_box requires under one key pair; its cost is part of
    // the measurement. The open call reads it back from the front of the buffer.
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
    // Results come back by value here, while the raw benchmark writes into buffers it already has.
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
  // Both boxes are made before the loop, so the set-up for a key pair is not charged to each
  // message, unlike in the two benchmarks above.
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
    // Compares lengths only, which keeps the check cheap beside the work being timed.
    if (opened.size() != message.size()) state.SkipWithError("text did not open");
    benchmark::DoNotOptimize(opened.data());
  }
  finish(state);
}

// Raw and ours alternate inside one loop, so both see the same machine load; the counter
// ours/raw is the throughput ratio (1.00: no overhead; below 1: ours is slower).
void BM_OursVsRaw(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Keys& k = keys();
  const Bytes message = messageOf(state.range(0));
  Bytes sealed(kNonceBytes + kMacBytes + message.size());
  Bytes opened(message.size());
  // Summed by hand, because the framework's own iteration time covers both variants together.
  Clock::duration raw{}, ours{};
  bool rawFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      // With rawFirst true, turn 0 is raw and turn 1 ours; with it false, turn 0 is ours and turn
      // 1 raw. Swapping the order after each iteration keeps either side from always running on
      // caches the other has warmed.
      if ((turn == 0) == rawFirst) {
        randombytes_buf(sealed.data(), kNonceBytes);
        if (crypto_box_easy(sealed.data() + kNonceBytes, message.data(), message.size(),
                            sealed.data(), k.bob.Public.data(), k.alice.Private.data()) != 0 ||
            crypto_box_open_easy(opened.data(), sealed.data() + kNonceBytes,
                                 sealed.size() - kNonceBytes, sealed.data(), k.alice.Public.data(),
                                 k.bob.Private.data()) != 0)
          state.SkipWithError("raw open failed");
        benchmark::DoNotOptimize(opened.data());
        raw += Clock::now() - start;
      } else {
        BytesResult s = Encrypt(message, k.bob.Public, k.alice.Private);
        BytesResult o = Decrypt(s.bytes, k.alice.Public, k.bob.Private);
        if (!o.error.empty()) state.SkipWithError(o.error.c_str());
        benchmark::DoNotOptimize(o.bytes.data());
        ours += Clock::now() - start;
      }
    }
    rawFirst = !rawFirst;
  }
  // Both sides handle the same bytes, so the throughput ratio is the inverse time ratio: 8 us raw
  // against 10 us ours gives 0.80. The test avoids a division by zero.
  state.counters["ours/raw"] =
      ours.count() > 0 ? static_cast<double>(raw.count()) / static_cast<double>(ours.count()) : 0;
  // Each iteration holds one raw pair and one of ours, so dividing by the iteration count gives
  // the mean time of a single pair.
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() /
                             static_cast<double>(state.iterations());
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() /
                              static_cast<double>(state.iterations());
}

// Only a chain of calls, so it has to follow "->". Each Arg becomes a separate run and reaches the
// function as state.range(0).
#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_RawSealOpen)->SIZES;
BENCHMARK(BM_OursSealOpen)->SIZES;
BENCHMARK(BM_SharedBoxSealOpen)->SIZES;
BENCHMARK(BM_SealedTextSealOpen)->SIZES;
BENCHMARK(BM_OursVsRaw)->SIZES;

}  // namespace
