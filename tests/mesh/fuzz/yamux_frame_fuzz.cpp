// yamux frame headers from a peer, and the resource accounting they drive. Each header must
// encode back to itself; then the input, read as a run of headers, plays what a peer's frames
// make a session reserve and release on three connections of two peers. The books must balance
// after every step (nothing negative, no level past its limit, each connection's share equal to
// what its streams hold) and be empty once every connection is gone.
#include <cstdlib>
#include <map>
#include <memory>

#include "mesh/resource_manager.hpp"
#include "mesh/yamux_frame.hpp"

using namespace velto::p2p;

namespace {

constexpr std::size_t kControlCharge = 16;
const char* const kProtocols[] = {"/ipfs/ping/1.0.0", "/ipfs/kad/1.0.0", "/other/1.0.0"};

struct StreamModel {
  std::size_t charged = 0;
  int protocol = -1;
};

struct ConnModel {
  std::unique_ptr<ConnectionScope> scope;
  std::map<std::uint32_t, StreamModel> streams;
  std::size_t queuedControl = 0;

  std::size_t Expected() const {
    std::size_t n = queuedControl * kControlCharge;
    for (const auto& [id, s] : streams) n += s.charged;
    return n;
  }
  void Forget(std::uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    scope->ReleaseMemory(it->second.charged);
    if (it->second.protocol >= 0) scope->RemoveProtocolStream(kProtocols[it->second.protocol]);
    scope->RemoveInboundStream();
    streams.erase(it);
  }
};

ResourceLimits SmallLimits() {
  ResourceLimits l;
  l.connMemory = 1 << 20;
  l.peerMemory = 3 << 19;
  l.systemMemory = 2 << 20;
  l.connInboundStreams = 8;
  l.peerInboundStreams = 12;
  l.systemInboundStreams = 16;
  l.peerStreamsPerProtocol = {{kProtocols[0], 2}, {kProtocols[1], 4}};
  l.peerStreamsPerProtocolDefault = 3;
  return l;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void Play(ByteView in) {
  auto manager = ResourceManager::Create(SmallLimits());
  const auto& limits = manager->limits();
  ConnModel conns[3];
  auto open = [&](int i) {
    conns[i].scope = manager->OpenConnection();
    conns[i].scope->SetPeer(Bytes{static_cast<std::uint8_t>(i % 2)});
  };
  for (int i = 0; i < 3; ++i) open(i);

  for (; in.size() >= kYamuxHeaderBytes; in = in.subspan(kYamuxHeaderBytes)) {
    auto h = YamuxHeader::Decode(in.first(kYamuxHeaderBytes));
    if (!h) continue;
    ConnModel& c = conns[(h->streamId >> 16) % 3];
    if (!c.scope) {
      open(static_cast<int>(&c - conns));
      continue;
    }
    auto& scope = *c.scope;
    auto it = c.streams.find(h->streamId);
    if (h->type == YamuxType::kPing) {
      if ((h->flags & yamux_flag::kSyn) && scope.ReserveMemory(kControlCharge)) ++c.queuedControl;
      if ((h->flags & yamux_flag::kAck) && c.queuedControl) {
        --c.queuedControl;
        scope.ReleaseMemory(kControlCharge);
      }
    } else if (h->type == YamuxType::kGoAway) {
      // The connection ends with whatever it still holds.
      c.scope.reset();
      c.streams.clear();
      c.queuedControl = 0;
      continue;
    } else if ((h->flags & yamux_flag::kSyn) && it == c.streams.end()) {
      if (scope.AddInboundStream()) c.streams[h->streamId];
    } else if (it != c.streams.end()) {
      auto& s = it->second;
      if (h->type == YamuxType::kData) {
        const std::size_t charge = (h->length % (kYamuxInitialWindow + 1)) + kChunkOverhead;
        if (scope.ReserveMemory(charge)) s.charged += charge;
      } else if (h->flags == 0) {
        // The handler reads: part of what is buffered is given back.
        const std::size_t n = std::min<std::size_t>(h->length, s.charged);
        scope.ReleaseMemory(n);
        s.charged -= n;
      }
      if ((h->flags & yamux_flag::kAck) && s.protocol < 0) {
        const int p = static_cast<int>(h->length % 3);
        if (scope.AddProtocolStream(kProtocols[p])) s.protocol = p;
      }
      if (h->flags & (yamux_flag::kRst | yamux_flag::kFin)) c.Forget(h->streamId);
    }
    Check(manager->Consistent());
    Check(scope.usage().memory == c.Expected());
    Check(scope.usage().inboundStreams == c.streams.size());
    Check(scope.usage().memory <= limits.connMemory);
    Check(scope.usage().inboundStreams <= limits.connInboundStreams);
    for (std::uint8_t peer = 0; peer < 2; ++peer) {
      auto u = manager->Peer(Bytes{peer});
      Check(u.memory <= limits.peerMemory && u.inboundStreams <= limits.peerInboundStreams);
    }
    Check(manager->system().memory <= limits.systemMemory);
    Check(manager->system().inboundStreams <= limits.systemInboundStreams);
  }
  for (auto& c : conns) c.scope.reset();
  Check(manager->Consistent());
  Check(manager->system() == ResourceUsage{});
  Check(manager->PeersTracked() == 0 && manager->Connections() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto h = YamuxHeader::Decode(in)) {
    auto again = h->Encode();
    if (!std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  Play(in);
  return 0;
}
