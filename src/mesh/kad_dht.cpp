/*
 * Takes part in a Kademlia network over the host: keeps a routing table, answers other peers'
 * requests in server mode, and finds peers and providers by iterative lookup. RunLookup does the
 * searching for the public calls; it spawns Query coroutines, which write what they learn into a
 * shared Lookup and wake it to choose again. A peer enters the routing table only after identify
 * shows that it speaks the protocol, never just because another peer named it. The coroutines
 * share the table, the providers and the lookup state without locks, so they must all run on the
 * host's executor.
 */
#include "mesh/kad_dht.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>

#include "mesh/address_scope.hpp"
#include "mesh/deadline.hpp"
#include "mesh/ping_service.hpp"

namespace velto::p2p {
namespace {

// Addresses learnt from other peers' answers: long enough for the lookup that found them.
constexpr std::chrono::seconds kLearntAddrTtl{600};
// A GET_PROVIDERS key longer than this is no multihash we would store.
constexpr std::size_t kMaxProviderKey = 80;
// A request is a key and at most one provider record; only answers carry peer lists.
constexpr std::size_t kMaxRequest = 64 * 1024;

bool SpeaksKad(const Connection& conn) {
  if (!conn.identified) return false;
  const auto& p = conn.identified->protocols;
  return std::find(p.begin(), p.end(), kKadProtocol) != p.end();
}

// Reads uvarint-framed messages off a stream, keeping what arrives past the current one.
class KadReader {
 public:
  KadReader(ByteStream& stream, std::size_t maxMessage = kKadMaxMessage)
      : stream_(stream), maxMessage_(maxMessage) {}
  // Nullopt when the peer closes between messages; throws P2PError on anything malformed.
  Task<std::optional<KadMessage>> Next() {
    // Decoding comes before reading, since the last read may already have brought the whole next
    // message and the peer may send nothing more until it is answered.
    while (true) {
      auto frame = DecodeKadFrame(buffer_, maxMessage_);
      if (frame.status == KadFrameStatus::kOk) {
        // If 150 bytes are buffered and the frame used 101, the other 49 stay as the start of the
        // next message.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame.used));
        co_return std::move(frame.message);
      }
      if (frame.status == KadFrameStatus::kInvalid) throw P2PError("kad: malformed message");
      std::uint8_t chunk[4096];
      std::size_t n = co_await stream_.ReadSome(chunk);
      if (n == 0) {
        if (buffer_.empty()) co_return std::nullopt;
        throw P2PError("kad: stream ended inside a message");
      }
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

 private:
  ByteStream& stream_;
  std::size_t maxMessage_;
  Bytes buffer_;
};

// State shared by a task and the coroutine waiting for it; both hold the shared pointer, so
// whichever ends last still finds it alive.
template <typename T>
struct Race {
  Race(asio::any_io_executor ex, std::chrono::steady_clock::duration after) : timer(ex, after) {}
  asio::steady_timer timer;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Stores the outcome, then cancels the timer to wake WithTimeout early. The exception is kept in
// the race because the coroutine is spawned detached, where nobody would receive it.
template <typename T>
Task<> RunRace(std::shared_ptr<Race<T>> race, Task<T> task) {
  try {
    race->value.emplace(co_await std::move(task));
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done = true;
  race->timer.cancel();
}

// The task's result, or nullopt when it takes longer than `after`; it then runs on unwatched
// until its own time-outs end it. Rethrows what the task threw.
template <typename T>
Task<std::optional<T>> WithTimeout(asio::any_io_executor ex, Task<T> task,
                                   std::chrono::steady_clock::duration after) {
  auto race = std::make_shared<Race<T>>(ex, after);
  asio::co_spawn(ex, RunRace(race, std::move(task)), asio::detached);
  // Cancelling a timer nobody waits on yet has no effect, so a task already done must skip the
  // wait, or the caller would sit out the whole time.
  if (!race->done) {
    boost::system::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!race->done) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

// Nullopt when the id does not parse. Addresses that do not parse are skipped, and the rest lose
// their peer part, as the id is kept beside them.
std::optional<PeerInfo> ToInfo(const KadPeer& p) {
  auto id = PeerId::FromMultihash(p.id);
  if (!id) return std::nullopt;
  PeerInfo info{*id, {}};
  for (const auto& a : p.addrs)
    if (auto m = Multiaddr::FromBytes(a)) info.addrs.push_back(m->WithoutPeer());
  return info;
}

KadPeer ToKadPeer(const PeerInfo& info, AddrScope scope) {
  KadPeer p;
  p.id = info.id.bytes();
  for (const auto& a : info.addrs)
    if (MayTell(a, scope)) p.addrs.push_back(a.ToBytes());
  return p;
}

// Where the peer of our connection to it stands; public when there is none.
AddrScope ScopeOfPeer(const Host& host, const PeerId& peer) {
  auto conn = host.ConnectionTo(peer);
  return conn ? RemoteScopeOf(conn->remoteAddr) : AddrScope::kPublic;
}

// Waits until `pending` reaches zero; each finished task lowers it and notifies.
struct Join {
  explicit Join(asio::any_io_executor ex) : changed(ex) {}
  std::size_t pending = 0;
  std::size_t succeeded = 0;
  AsyncSignal changed;
};

}  // namespace

// State of one lookup, shared by RunLookup and its queries, which may outlast it. A candidate goes
// from kNew to kWaiting when its query is spawned and ends as kDone or kFailed. It is never taken
// out of the map, so no peer is asked twice.
struct KadDht::Lookup {
  enum class State { kNew, kWaiting, kDone, kFailed };
  struct Candidate {
    PeerInfo info;
    State state = State::kNew;
  };
  explicit Lookup(asio::any_io_executor ex) : changed(ex) {}

  KadKey target{};
  KadMessage request;
  std::map<KadKey, Candidate> candidates;  // by distance to the target
  std::size_t inFlight = 0;
  bool finished = false;
  std::set<PeerId> providersSeen;
  std::function<bool(const PeerInfo&)> onProvider;
  AsyncSignal changed;
};

std::shared_ptr<KadDht> KadDht::Create(std::shared_ptr<Host> host, KadOptions options) {
  return std::shared_ptr<KadDht>(new KadDht(std::move(host), options));
}

KadDht::KadDht(std::shared_ptr<Host> host, KadOptions options)
    : host_(std::move(host)),
      options_(options),
      table_(host_->Id(), options.k),
      providers_(KadProviderLimits{.ttl = options.providerTtl}),
      refreshTimer_(std::make_shared<asio::steady_timer>(host_->executor())),
      identified_(std::make_shared<AsyncSignal>(host_->executor())) {}

KadDht::~KadDht() = default;

void KadDht::Start() {
  if (started_) return;
  started_ = true;
  // The host keeps its handlers and observers while this object owns the host, so strong pointers
  // in them would form a cycle.
  std::weak_ptr<KadDht> weak = weak_from_this();
  if (options_.serverMode) {
    host_->SetStreamHandler(kKadProtocol, [weak](std::shared_ptr<MuxedStream> stream) -> Task<> {
      if (auto self = weak.lock()) co_await self->Serve(std::move(stream));
    });
  }
  host_->OnIdentified([weak](const std::shared_ptr<Connection>& conn) {
    if (auto self = weak.lock()) self->OnIdentified(conn);
  });
  // Peers identified before the observer was added are taken up here.
  for (const auto& conn : host_->Connections())
    if (SpeaksKad(*conn)) Consider(conn->remotePeer);
  asio::co_spawn(host_->executor(), RefreshLoop(weak, refreshTimer_, options_.refreshInterval),
                 asio::detached);
}

// Ends the refresh loop through its timer and wakes AddPeer calls waiting for identify, which then
// see stopped_.
void KadDht::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (options_.serverMode && started_) host_->RemoveStreamHandler(kKadProtocol);
  refreshTimer_->cancel();
  identified_->Notify();
}

// Runs for identify pushes too, so a peer that starts or stops serving the protocol enters or
// leaves the table while connected. The notify comes before the stopped_ check so that a waiting
// AddPeerCopy always gets to look again.
void KadDht::OnIdentified(const std::shared_ptr<Connection>& conn) {
  identified_->Notify();
  if (stopped_) return;
  if (SpeaksKad(*conn))
    Consider(conn->remotePeer);
  else
    table_.Remove(conn->remotePeer);  // a client-mode peer answers no queries
}

// Adds the peer or, when its bucket is full, lets a ping decide whether the oldest entry makes
// way. checking_ allows one such ping per oldest peer; a newcomer that arrives meanwhile is passed
// over.
void KadDht::Consider(const PeerId& peer) {
  PeerId oldest;
  auto result = table_.Add(peer, KadRoutingTable::Clock::now(), &oldest);
  if (result != KadRoutingTable::AddResult::kBucketFull || checking_.contains(oldest)) return;
  checking_.insert(oldest);
  asio::co_spawn(host_->executor(), CheckLiveness(oldest, peer), asio::detached);
}

// An oldest peer that answers in time keeps its place, as Kademlia prefers proven peers; a
// time-out or an exception gives the place to the newcomer.
Task<> KadDht::CheckLiveness(PeerId oldest, PeerId newcomer) {
  auto self = shared_from_this();
  bool alive = false;
  try {
    alive =
        (co_await WithTimeout(host_->executor(), PingPeer(*host_, oldest), options_.requestTimeout))
            .has_value();
  } catch (const std::exception&) {
  }
  checking_.erase(oldest);
  if (alive)
    table_.MarkSeen(oldest);
  else
    table_.Replace(oldest, newcomer);
}

// Not a coroutine itself: one would keep only the reference, which may be gone by the time it
// runs, so the arguments are first copied into AddPeerCopy. Provide and FindProviders do the same.
Task<bool> KadDht::AddPeer(const PeerInfo& peer, std::chrono::seconds addrTtl) {
  return AddPeerCopy(peer, addrTtl);
}

// True means connected, even if the peer does not speak the protocol or identify has not answered
// in time. False is for our own id and for a failed dial.
Task<bool> KadDht::AddPeerCopy(PeerInfo peer, std::chrono::seconds addrTtl) {
  auto self = shared_from_this();
  if (peer.id == host_->Id()) co_return false;
  host_->peerStore().AddAddrs(peer.id, peer.addrs, addrTtl);
  std::shared_ptr<Connection> conn;
  try {
    conn = co_await host_->Connect(peer.id);
  } catch (const std::exception&) {
    co_return false;
  }
  // Lookups right after this should find the peer in the table, so give identify its moment.
  auto until = std::chrono::steady_clock::now() + options_.requestTimeout;
  // identified_ serves every connection, so a wake-up may be for another peer; hence the loop,
  // with the time left worked out anew each round.
  while (!conn->identified && !conn->session->closed() && !stopped_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto signal = identified_;
    // The wait below is given no time limit, so the deadline notifies the signal to let the loop
    // see that time is up.
    Deadline wake(host_->executor(), left, [signal] { signal->Notify(); });
    co_await signal->Wait();
  }
  if (SpeaksKad(*conn)) Consider(peer.id);
  co_return true;
}

// Looking up our own id makes us connect to the peers nearest to us, which can then join the table
// through OnIdentified.
Task<> KadDht::Bootstrap() {
  auto self = shared_from_this();
  co_await FindClosestPeers(host_->Id().bytes());
}

Task<std::vector<PeerInfo>> KadDht::FindClosestPeers(const Bytes& key) {
  return RunLookup(key, KadMessageType::kFindNode, nullptr, {});
}

Task<> KadDht::Provide(const Bytes& key) {
  return ProvideCopy(key);
}

Task<> KadDht::ProvideCopy(Bytes key) {
  auto self = shared_from_this();
  if (key.empty() || key.size() > kMaxProviderKey) throw P2PError("kad: bad provider key");
  auto closest = co_await FindClosestPeers(key);
  KadPeer me = SelfRecord();
  providers_.Add(key, *ToInfo(me));
  KadMessage request;
  request.type = KadMessageType::kAddProvider;
  request.key = key;
  request.providerPeers.push_back(me);
  auto join = std::make_shared<Join>(host_->executor());
  join->pending = closest.size();
  for (const auto& peer : closest) {
    // A lambda coroutine's captures die with the temporary lambda, so everything goes in as
    // parameters, which live in the coroutine's frame. The count is lowered after a failure too,
    // or the wait below would never end.
    asio::co_spawn(
        host_->executor(),
        [](std::shared_ptr<KadDht> dht, std::shared_ptr<Join> join, PeerId peer,
           KadMessage request) -> Task<> {
          try {
            auto sent = co_await WithTimeout(dht->host_->executor(),
                                             dht->SendAddProvider(peer, std::move(request)),
                                             dht->options_.requestTimeout);
            if (sent && *sent) ++join->succeeded;
          } catch (const std::exception&) {
          }
          --join->pending;
          join->changed.Notify();
        }(self, join, peer.id, request),
        asio::detached);
  }
  while (join->pending > 0) co_await join->changed.Wait();
  // One peer is enough. Success means only that the record was sent, as no answer comes; a lookup
  // that found nobody fails here as well.
  if (join->succeeded == 0) throw P2PError("kad: no peer took the provider record");
}

Task<> KadDht::FindProviders(const Bytes& key, std::function<bool(const PeerInfo&)> onProvider) {
  return FindProvidersCopy(key, std::move(onProvider), std::nullopt);
}

Task<> KadDht::FindProviders(const Bytes& key, std::function<bool(const PeerInfo&)> onProvider,
                             std::chrono::milliseconds timeout) {
  return FindProvidersCopy(key, std::move(onProvider), timeout);
}

Task<> KadDht::FindProvidersCopy(Bytes key, std::function<bool(const PeerInfo&)> onProvider,
                                 std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  std::set<PeerId> seen;
  // Providers known locally come first and may satisfy the caller without a query. Their ids go on
  // to the lookup, which then does not repeat them.
  for (const auto& p : providers_.Get(key)) {
    seen.insert(p.id);
    if (!onProvider(p)) co_return;
  }
  co_await RunLookup(key, KadMessageType::kGetProviders, std::move(onProvider), std::move(seen),
                     timeout);
}

std::size_t KadDht::RoutingTableSize() const {
  return table_.Size();
}

std::vector<PeerInfo> KadDht::RoutingTablePeers() const {
  std::vector<PeerInfo> out;
  for (const auto& id : table_.Peers()) out.push_back({id, host_->peerStore().Addrs(id)});
  return out;
}

// Takes every listen address, LAN ones included; SendAddProvider strips those a given peer may not
// know.
KadPeer KadDht::SelfRecord() const {
  KadPeer me;
  me.id = host_->Id().bytes();
  for (const auto& a : host_->ListenAddrs()) me.addrs.push_back(a.ToBytes());
  return me;
}

PeerInfo KadDht::InfoOf(const PeerId& peer) {
  return {peer, host_->peerStore().Addrs(peer)};
}

std::vector<KadPeer> KadDht::CloserPeers(const Bytes& key, const PeerId& exclude) {
  std::vector<KadPeer> out;
  // LAN and loopback addresses stay with askers on the LAN.
  const AddrScope scope = ScopeOfPeer(*host_, exclude);
  // One more than k, as the asker may be among them: with k = 20, 21 are fetched, and 20 remain
  // once the asker is left out.
  for (const auto& id : table_.Closest(KadKeyOf(key), options_.k + 1)) {
    if (id == exclude || out.size() >= options_.k) continue;
    KadPeer p = ToKadPeer(InfoOf(id), scope);
    if (p.addrs.empty()) continue;  // nothing the asker could dial
    if (host_->ConnectionTo(id)) p.connection = KadConnectionType::kConnected;
    out.push_back(std::move(p));
  }
  return out;
}

// Nullopt means no reply is sent, as for ADD_PROVIDER. GET_VALUE is answered like FIND_NODE, with
// closer peers alone.
std::optional<KadMessage> KadDht::Answer(const KadMessage& request, const PeerId& from) {
  KadMessage reply;
  reply.type = request.type;
  reply.key = request.key;
  switch (request.type) {
    case KadMessageType::kPing:
      return reply;
    case KadMessageType::kFindNode:
    case KadMessageType::kGetValue:
      reply.closerPeers = CloserPeers(request.key, from);
      return reply;
    case KadMessageType::kGetProviders:
      if (request.key.size() <= kMaxProviderKey) {
        const AddrScope scope = ScopeOfPeer(*host_, from);
        for (const auto& p : providers_.Get(request.key))
          reply.providerPeers.push_back(ToKadPeer(p, scope));
      }
      reply.closerPeers = CloserPeers(request.key, from);
      return reply;
    case KadMessageType::kAddProvider:
      // Only the sender may name itself, and only with somewhere to reach it.
      for (const auto& p : request.providerPeers) {
        auto info = ToInfo(p);
        if (!info || info->id != from || info->addrs.empty()) continue;
        providers_.Add(request.key, *info);
        host_->peerStore().AddAddrs(from, info->addrs, kLearntAddrTtl);
      }
      return std::nullopt;
    case KadMessageType::kPutValue:
      break;
  }
  return std::nullopt;
}

Task<> KadDht::Serve(std::shared_ptr<MuxedStream> stream) {
  auto self = shared_from_this();
  const PeerId from = stream->remotePeer();
  MuxedStream* raw = stream.get();
  // Lives across requests, since it may already hold the start of the next one.
  KadReader reader(*stream, kMaxRequest);
  while (!stopped_) {
    std::optional<KadMessage> request;
    {
      // Covers one read only, so the time starts afresh for each request and does not run during
      // the answer.
      Deadline idle(host_->executor(), options_.readTimeout, [raw] { raw->Reset(); });
      request = co_await reader.Next();
    }
    if (!request) break;
    // We keep no records of our own, so there is nothing to say to PUT_VALUE.
    if (request->type == KadMessageType::kPutValue) {
      stream->Reset();
      co_return;
    }
    table_.MarkSeen(from);
    if (auto reply = Answer(*request, from)) {
      Deadline slow(host_->executor(), options_.requestTimeout, [raw] { raw->Reset(); });
      co_await stream->Write(FrameKadMessage(*reply));
    }
  }
  stream->CloseWrite();
}

Task<KadMessage> KadDht::Request(PeerId peer, KadMessage request) {
  auto self = shared_from_this();
  const std::vector<std::string> protocols(1, kKadProtocol);
  auto stream = co_await host_->NewStream(peer, protocols);
  MuxedStream* raw = stream.get();
  // Starts once the stream is open; the time-out in Query covers connecting as well. When that one
  // gives up first, this one still resets the stream.
  Deadline deadline(host_->executor(), options_.requestTimeout, [raw] { raw->Reset(); });
  co_await stream->Write(FrameKadMessage(request));
  KadReader reader(*stream);
  auto reply = co_await reader.Next();
  stream->CloseWrite();
  if (!reply) throw P2PError("kad: peer closed without an answer");
  co_return std::move(*reply);
}

Task<bool> KadDht::SendAddProvider(PeerId peer, KadMessage request) {
  auto self = shared_from_this();
  const std::vector<std::string> protocols(1, kKadProtocol);
  // The stream is opened first because it brings a connection, whose remote address decides the
  // scope below; without one the peer would count as public.
  auto stream = co_await host_->NewStream(peer, protocols);
  MuxedStream* raw = stream.get();
  // Our record names only the addresses this peer may know; with none, it would be dropped.
  const AddrScope scope = ScopeOfPeer(*host_, peer);
  for (auto& p : request.providerPeers) {
    std::erase_if(p.addrs, [scope](const Bytes& a) {
      auto addr = Multiaddr::FromBytes(a);
      return !addr || !MayTell(*addr, scope);
    });
  }
  if (request.providerPeers.empty() || request.providerPeers.front().addrs.empty()) {
    stream->Reset();
    co_return false;
  }
  Deadline deadline(host_->executor(), options_.requestTimeout, [raw] { raw->Reset(); });
  co_await stream->Write(FrameKadMessage(request));
  stream->CloseWrite();  // no answer comes
  co_return true;
}

// Asks the closest known peers, takes in those they name, and repeats. The caller gets only peers
// that answered, nearest first, so after a time-out or an early stop by onProvider there may be
// fewer than k.
Task<std::vector<PeerInfo>> KadDht::RunLookup(Bytes key, KadMessageType type,
                                              std::function<bool(const PeerInfo&)> onProvider,
                                              std::set<PeerId> providersSeen,
                                              std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  auto lookup = std::make_shared<Lookup>(host_->executor());
  lookup->target = KadKeyOf(key);
  lookup->request.type = type;
  lookup->request.key = key;
  lookup->onProvider = std::move(onProvider);
  lookup->providersSeen = std::move(providersSeen);
  for (const auto& id : table_.Closest(lookup->target, options_.k))
    lookup->candidates.emplace(XorDistance(KadKeyOf(id), lookup->target),
                               Lookup::Candidate{InfoOf(id)});

  std::optional<Deadline> deadline;
  if (timeout) {
    // A time-out is no error: the loop ends, and the peers that have answered by then are
    // returned.
    deadline.emplace(host_->executor(), *timeout, [lookup] {
      lookup->finished = true;
      lookup->changed.Notify();
    });
  }
  // Done once the k closest peers still standing have all answered.
  while (!lookup->finished) {
    bool open = false;
    std::size_t considered = 0;
    // The map is ordered by distance, so this walks from the nearest. Failed peers take no place
    // among the k: with k = 3 and the second of five failed, the first, third and fourth are
    // considered.
    for (auto& [distance, c] : lookup->candidates) {
      if (c.state == Lookup::State::kFailed) continue;
      if (considered++ >= options_.k) break;
      if (c.state == Lookup::State::kNew && lookup->inFlight < options_.alpha) {
        // Marked before the spawn, so that the next round does not query the same peer again. With
        // alpha = 3, a fourth new candidate stays kNew and keeps the lookup open until a query
        // gives back its slot.
        c.state = Lookup::State::kWaiting;
        ++lookup->inFlight;
        asio::co_spawn(host_->executor(), Query(lookup, c.info.id), asio::detached);
      }
      if (c.state == Lookup::State::kNew || c.state == Lookup::State::kWaiting) open = true;
    }
    // An empty routing table ends the lookup here at once, with no peers.
    if (!open) break;
    co_await lookup->changed.Wait();
  }
  lookup->finished = true;
  lookup->onProvider = nullptr;  // answers still on their way must not reach the caller

  std::vector<PeerInfo> closest;
  for (const auto& [distance, c] : lookup->candidates) {
    if (closest.size() >= options_.k) break;
    if (c.state == Lookup::State::kDone) closest.push_back(c.info);
  }
  co_return closest;
}

Task<> KadDht::Query(std::shared_ptr<Lookup> lookup, PeerId peer) {
  auto self = shared_from_this();
  std::optional<KadMessage> reply;
  try {
    reply = co_await WithTimeout(host_->executor(), Request(peer, lookup->request),
                                 options_.requestTimeout);
  } catch (const std::exception&) {
  }
  // Given back on failure too, or the lookup would run out of slots.
  --lookup->inFlight;
  // Finds the entry RunLookup spawned this query for: with the target fixed, an XOR distance
  // belongs to one key.
  auto& candidate = lookup->candidates[XorDistance(KadKeyOf(peer), lookup->target)];
  if (!reply) {
    candidate.state = Lookup::State::kFailed;
    // A peer that is still connected may only have been slow, so it keeps its place in the table.
    if (!host_->ConnectionTo(peer)) table_.Remove(peer);
    lookup->changed.Notify();
    co_return;
  }
  candidate.state = Lookup::State::kDone;
  if (lookup->finished) co_return;
  for (const auto& p : reply->providerPeers) {
    auto info = ToInfo(p);
    if (!info) continue;
    // Servers send a provider without addresses when theirs have expired; ours may not have.
    if (info->addrs.empty()) info->addrs = host_->peerStore().Addrs(info->id);
    // The address check comes first, so a provider named without addresses is not marked as seen,
    // and a later answer can still supply them.
    if (info->addrs.empty() || !lookup->providersSeen.insert(info->id).second) continue;
    if (lookup->onProvider && !lookup->onProvider(*info)) {
      lookup->finished = true;
      break;
    }
  }
  // A peer may list any number; k of them is all an honest one sends.
  std::size_t taken = 0;
  for (const auto& p : reply->closerPeers) {
    // Counted before the checks below, so unusable entries use up the allowance too.
    if (taken++ >= options_.k) break;
    auto info = ToInfo(p);
    if (!info || info->id == host_->Id() || info->addrs.empty()) continue;
    KadKey distance = XorDistance(KadKeyOf(info->id), lookup->target);
    if (lookup->candidates.contains(distance)) continue;
    host_->peerStore().AddAddrs(info->id, info->addrs, kLearntAddrTtl);
    // Joins this lookup only; the routing table waits until the peer is connected and identified.
    // Its addresses went into the peer store first because Connect dials from there.
    lookup->candidates.emplace(distance, Lookup::Candidate{std::move(*info)});
  }
  lookup->changed.Notify();
}

Task<> KadDht::Refresh() {
  auto self = shared_from_this();
  providers_.Expire();
  // A failed lookup is dropped here so that the refresh loop carries on to its next round.
  try {
    co_await Bootstrap();
    // A random key reaches buckets the self lookup leaves alone.
    Bytes random(32);
    randombytes_buf(random.data(), random.size());
    co_await FindClosestPeers(random);
  } catch (const std::exception&) {
  }
}

// Holds the DHT only while a refresh runs, so dropping the last owner ends the loop.
Task<> KadDht::RefreshLoop(std::weak_ptr<KadDht> weak, std::shared_ptr<asio::steady_timer> timer,
                           std::chrono::seconds interval) {
  while (true) {
    // The wait comes first, so the first refresh runs one interval after Start; until then the
    // table fills through Bootstrap, AddPeer and new connections.
    timer->expires_after(interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (ec || !self || self->stopped_) break;
    co_await self->Refresh();
  }
}

}  // namespace velto::p2p
