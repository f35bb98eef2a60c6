// Encode and decode throughput of typical envelopes: a short chat message, a sealed 1 KiB body,
// and a presence announcement with a public key.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/vuruz_message.hpp"

namespace {

using velto::protocol::VuruzMessage;

VuruzMessage smallMsg() {
  VuruzMessage m;
  m.Type = "msg";
  m.Sender = "alice";
  m.Recipient = "bob";
  m.Body = "Hey, are you coming tonight? <3";
  return m;
}

// The body comes to 5 + 2 * (24 + 16 + 1024) = 2133 characters; nothing is encrypted here, the
// digits only give the encoder a text of that size.
VuruzMessage sealedMsg() {
  VuruzMessage m = smallMsg();
  // "E2EE:" + hex of nonce, authenticator and a 1 KiB ciphertext.
  static const char kHex[] = "0123456789abcdef";
  m.Body = "E2EE:";
  // 7 shares no factor with 16, so the index passes through all sixteen digits before it repeats:
  // "3a18..." for i = 0 to 3.
  for (int i = 0; i < 2 * (24 + 16 + 1024); ++i) m.Body.push_back(kHex[(i * 7 + 3) % 16]);
  return m;
}

VuruzMessage presence() {
  VuruzMessage m;
  m.Type = "presence";
  m.Sender = "alice";
  m.Status = "Online";
  // The cast wraps modulo 256: i = 6 gives 233, i = 7 gives 270 and so 14.
  for (int i = 0; i < 32; ++i) m.PublicKey.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  m.KeyFingerprint = "3f2a9c0d41b8e7f6";
  return m;
}

// The numbering must match kNames. Anything but 0 and 1 falls to the presence message here, while
// kNames has no entry past 2.
VuruzMessage byName(int which) {
  switch (which) {
    case 0:
      return smallMsg();
    case 1:
      return sealedMsg();
    default:
      return presence();
  }
}

const char* kNames[] = {"msg", "sealed_1KiB", "presence_with_key"};

void BM_Encode(benchmark::State& state) {
  const VuruzMessage m = byName(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the string's storage in the usual libraries, so later rounds append into
    // memory already there; BM_EncodeFrame gets a new string each round instead.
    out.clear();
    velto::protocol::AppendJson(out, m);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeFrame(benchmark::State& state) {
  const VuruzMessage m = byName(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = velto::protocol::EncodeFrame(m);
    benchmark::DoNotOptimize(frame.data());
    bytes += frame.size();
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  // Encoded once ahead of the loop, so the timing covers decoding alone.
  const std::string frame = velto::protocol::EncodeFrame(byName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto r = velto::protocol::DecodeJson(frame);
    if (!r.message) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
}

// DenseRange includes both ends: 0, 1 and 2, one run per entry of kNames.
BENCHMARK(BM_Encode)->DenseRange(0, 2);
BENCHMARK(BM_EncodeFrame)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace
