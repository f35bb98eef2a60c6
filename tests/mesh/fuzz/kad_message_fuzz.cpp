// Kademlia frames from a peer. Whatever decodes must encode back to a message that decodes the
// same. The ADD_PROVIDER records in the frames then go into a small provider store as the DHT
// server would take them (the first provider as the sender): its counts per peer and its memory
// must stay within their limits and balance after every record, and be empty once all expire.
#include <cstdlib>

#include "mesh/kad_message.hpp"
#include "mesh/kad_provider_store.hpp"

using namespace velto::p2p;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void StoreProviders(ByteView in) {
  KadProviderStore store(KadProviderLimits{.maxPerKey = 4,
                                           .maxTotal = 16,
                                           .maxAddrsPerProvider = 3,
                                           .maxPerPeer = 5,
                                           .maxTotalBytes = 8 * 1024});
  const auto t0 = KadProviderStore::Clock::now();
  int step = 0;
  while (!in.empty()) {
    auto frame = DecodeKadFrame(in);
    if (frame.status != KadFrameStatus::kOk) break;
    in = in.subspan(frame.used);
    const auto now = t0 + std::chrono::hours(step++);
    for (const auto& p : frame.message->providerPeers) {
      auto id = PeerId::FromMultihash(p.id);
      if (!id) continue;
      PeerInfo info{*id, {}};
      for (const auto& a : p.addrs)
        if (auto m = Multiaddr::FromBytes(a)) info.addrs.push_back(std::move(*m));
      store.Add(frame.message->key, info, now);
      Check(store.Consistent());
      Check(store.RecordsOf(*id) <= 5);
      for (const auto& got : store.Get(frame.message->key, now)) Check(got.addrs.size() <= 3);
    }
  }
  store.Expire(t0 + std::chrono::hours(24 * 365));
  Check(store.Size() == 0 && store.MemoryBytes() == 0 && store.Consistent());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto frame = DecodeKadFrame(in);
  if (frame.status == KadFrameStatus::kOk) {
    if (frame.used == 0 || frame.used > size) std::abort();
    auto again = DecodeKadFrame(FrameKadMessage(*frame.message));
    if (again.status != KadFrameStatus::kOk || *again.message != *frame.message) std::abort();
  }
  if (auto m = KadMessage::Decode(in)) {
    auto again = KadMessage::Decode(m->Encode());
    if (!again || *again != *m) std::abort();
  }
  StoreProviders(in);
  return 0;
}
