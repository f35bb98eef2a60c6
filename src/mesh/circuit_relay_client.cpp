#include "mesh/circuit_relay_client.hpp"

#include <algorithm>

#include "mesh/circuit_transport.hpp"
#include "mesh/deadline.hpp"
#include "mesh/identify_service.hpp"
#include "mesh/multistream_select.hpp"

namespace velto::p2p {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A relay's answer that is a decision, not a failure to reach it: retrying will not help.
class RelayRefused : public P2PError {
 public:
  using P2PError::P2PError;
};

// Relays are named by identify; a flood of peers claiming to be one is cut off here.
constexpr std::size_t kMaxKnownRelays = 1024;
// Of the addresses a relay lists for itself, this many are advertised.
constexpr std::size_t kMaxAddrsPerRelay = 8;
// A refresh never comes sooner than this, whatever expiry a relay names.
constexpr auto kMinRefresh = std::chrono::seconds(2);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(120);

// Three quarters into the reservation, so a failed refresh has time for retries before expiry.
SteadyClock::duration RefreshDelay(std::chrono::system_clock::time_point expire) {
  auto left = expire - std::chrono::system_clock::now();
  auto delay = std::chrono::duration_cast<SteadyClock::duration>(left * 3 / 4);
  return std::max<SteadyClock::duration>(delay, kMinRefresh);
}

SteadyClock::duration RetryDelay(unsigned failures) {
  auto delay = kFirstRetry * (1u << std::min(failures, 7u));
  return std::min<SteadyClock::duration>(delay, kMaxRetry);
}

}  // namespace

struct CircuitRelayClient::Slot {
  Slot(asio::any_io_executor ex, PeerId relay) : relay(std::move(relay)), timer(ex) {}
  PeerId relay;
  asio::steady_timer timer;      // next refresh or retry
  std::vector<Multiaddr> addrs;  // relayed addresses, while the reservation holds
  std::chrono::system_clock::time_point expire;
  unsigned failures = 0;
  bool dropped = false;
};

std::shared_ptr<CircuitRelayClient> CircuitRelayClient::Create(std::shared_ptr<Host> host) {
  return std::shared_ptr<CircuitRelayClient>(new CircuitRelayClient(std::move(host)));
}

CircuitRelayClient::CircuitRelayClient(std::shared_ptr<Host> host)
    : host_(host), ex_(host->executor()) {}

CircuitRelayClient::~CircuitRelayClient() {
  for (auto& [relay, slot] : slots_) {
    slot->dropped = true;
    slot->timer.cancel();
  }
}

void CircuitRelayClient::Start() {
  auto host = host_.lock();
  if (!host || started_) return;
  started_ = true;
  std::weak_ptr<CircuitRelayClient> weak = weak_from_this();
  std::weak_ptr<Host> weakHost = host;
  if (!observing_) {
    observing_ = true;
    host->OnIdentified([weak](const std::shared_ptr<Connection>& conn) {
      if (auto self = weak.lock()) self->Watch(conn);
    });
    host->OnDisconnection([weak](const std::shared_ptr<Connection>& conn) {
      if (auto self = weak.lock()) self->Lost(conn);
    });
    host->AddAdvertisedAddrs([weak]() -> std::vector<Multiaddr> {
      auto self = weak.lock();
      return self ? self->RelayedAddrs() : std::vector<Multiaddr>{};
    });
  }
  // Relays identified before we started watching.
  for (const auto& conn : host->Connections()) Watch(conn);
  host->SetCircuitDialer([weakHost](const Multiaddr& circuit,
                                    const PeerId& target) -> Task<std::shared_ptr<Connection>> {
    auto h = weakHost.lock();
    if (!h) throw P2PError("host stopped");
    return DialCircuit(std::move(h), circuit, target);
  });
  // Temporaries with destructors stay out of co_await expressions (GCC 12 may destroy them twice).
  host->SetStreamHandler(kRelayStopProtocol,
                         [weak, weakHost](std::shared_ptr<MuxedStream> stream) -> Task<> {
                           auto self = weak.lock();
                           auto h = weakHost.lock();
                           if (!self || !h) co_return stream->Reset();
                           const RelayFilter reserved = [weak](const PeerId& r) {
                             auto client = weak.lock();
                             return client && client->started_ && client->slots_.count(r) > 0;
                           };
                           self.reset();
                           co_await AcceptCircuit(h, std::move(stream), reserved);
                         });
}

void CircuitRelayClient::Stop() {
  if (!started_) return;
  started_ = false;
  auto host = host_.lock();
  if (host) {
    host->SetCircuitDialer(nullptr);
    host->RemoveStreamHandler(kRelayStopProtocol);
  }
  bool advertised = false;
  for (auto& [relay, slot] : slots_) {
    if (host) host->Protect(relay, false);
    advertised = advertised || !slot->addrs.empty();
    slot->dropped = true;
    slot->timer.cancel();
  }
  slots_.clear();
  if (advertised) AnnounceAddrs();
}

// Not a coroutine itself: the relay's ID is copied at the call, so a spawned Reserve outlives
// its caller's temporaries.
Task<> CircuitRelayClient::Reserve(const PeerId& relay) {
  return ReserveCopy(shared_from_this(), relay);
}

Task<> CircuitRelayClient::ReserveCopy(std::shared_ptr<CircuitRelayClient> self, PeerId relay) {
  if (!self->started_) throw P2PError("relay client is not started");
  co_await self->ReserveOnce(relay);
}

Task<> CircuitRelayClient::ReserveOnce(const PeerId& relay) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) throw P2PError("host stopped");
  const std::string where = "relay " + relay.ToString();
  const Multiaddr anyAddr;
  auto conn = co_await ConnectRelay(*host, anyAddr, relay);
  auto stream = conn->session->OpenStream();
  std::optional<HopMessage> reply;
  {
    MuxedStream* raw = stream.get();
    Deadline deadline(ex_, host->options().dialTimeout, [raw] { raw->Reset(); });
    try {
      const std::vector<std::string> hop(1, kRelayHopProtocol);
      co_await SelectProtocol(*stream, hop);
      HopMessage reserve;
      reserve.type = HopMessage::Type::kReserve;
      const Bytes request = FrameRelayMessage(reserve.Encode());
      co_await stream->Write(request);
      Bytes answer = co_await ReadRelayMessage(*stream);
      reply = HopMessage::Decode(answer);
    } catch (const P2PError& e) {
      if (deadline.expired()) throw P2PError(where + ": no answer to RESERVE in time");
      throw P2PError(where + ": " + e.what());
    }
  }
  stream->CloseWrite();
  if (!reply || reply->type != HopMessage::Type::kStatus || !reply->status)
    throw P2PError(where + ": malformed answer to RESERVE");
  if (*reply->status != RelayStatus::kOk)
    throw RelayRefused(where + " refused the reservation: " + RelayStatusName(*reply->status));
  if (!reply->reservation) throw P2PError(where + ": accepted without a reservation");
  if (!started_) throw P2PError("relay client stopped");

  std::vector<Multiaddr> addrs;
  for (const auto& bytes : reply->reservation->addrs) {
    auto a = Multiaddr::FromBytes(bytes);
    if (!a || IsCircuitAddr(*a)) continue;
    if (auto id = a->Peer(); id && *id != relay) continue;
    auto circuit = CircuitAddr(a->WithoutPeer(), relay);
    if (std::find(addrs.begin(), addrs.end(), circuit) == addrs.end()) addrs.push_back(circuit);
    if (addrs.size() == kMaxAddrsPerRelay) break;
  }
  // Where a relay has public addresses, its private ones would send others to their own networks.
  if (std::any_of(addrs.begin(), addrs.end(), [](auto& a) { return !a.IsLoopbackOrPrivate(); }))
    std::erase_if(addrs, [](auto& a) { return a.IsLoopbackOrPrivate(); });
  // A relay that lists no address of its own is still reachable where we reached it.
  if (addrs.empty() && conn->outbound) addrs.push_back(CircuitAddr(conn->remoteAddr, relay));

  auto& slot = slots_[relay];
  bool fresh = !slot;
  if (fresh) slot = std::make_shared<Slot>(ex_, relay);
  bool changed = slot->addrs != addrs;
  slot->addrs = std::move(addrs);
  slot->expire = std::chrono::system_clock::time_point(std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(reply->reservation->expire, INT32_MAX))));
  slot->failures = 0;
  Schedule(*slot, RefreshDelay(slot->expire));
  host->Protect(relay, true);  // the reservation lives as long as this connection
  if (fresh) asio::co_spawn(ex_, Upkeep(weak_from_this(), slot), asio::detached);
  if (changed) AnnounceAddrs();
}

void CircuitRelayClient::AnnounceAddrs() {
  auto host = host_.lock();
  if (!host) return;
  for (const auto& conn : host->Connections())
    asio::co_spawn(ex_, PushIdentify(host, conn), asio::detached);
}

void CircuitRelayClient::Schedule(Slot& slot, SteadyClock::duration after) {
  slot.timer.expires_after(after);  // wakes the upkeep task, which waits again
}

Task<> CircuitRelayClient::Upkeep(std::weak_ptr<CircuitRelayClient> weak,
                                  std::shared_ptr<Slot> slot) {
  while (true) {
    boost::system::error_code ec;
    co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (slot->dropped) co_return;
    if (SteadyClock::now() < slot->timer.expiry()) continue;  // rescheduled meanwhile
    auto self = weak.lock();
    if (!self || !self->started_) co_return;
    if (auto host = self->host_.lock(); !host || host->stopped()) co_return;
    try {
      co_await self->ReserveOnce(slot->relay);
    } catch (const RelayRefused&) {
      if (slot->dropped) co_return;
      if (auto host = self->host_.lock()) host->Protect(slot->relay, false);
      self->slots_.erase(slot->relay);
      if (!slot->addrs.empty()) self->AnnounceAddrs();
      co_return;
    } catch (const std::exception&) {
      if (slot->dropped) co_return;
      if (std::chrono::system_clock::now() >= slot->expire && !slot->addrs.empty()) {
        slot->addrs.clear();
        self->AnnounceAddrs();
      }
      self->Schedule(*slot, RetryDelay(slot->failures++));
    }
  }
}

void CircuitRelayClient::Watch(const std::shared_ptr<Connection>& conn) {
  if (!conn->identified) return;
  const auto& protocols = conn->identified->protocols;
  bool relay = std::find(protocols.begin(), protocols.end(), kRelayHopProtocol) != protocols.end();
  if (!relay)
    knownRelays_.erase(conn->remotePeer);
  else if (knownRelays_.size() < kMaxKnownRelays)
    knownRelays_.insert(conn->remotePeer);
}

void CircuitRelayClient::Lost(const std::shared_ptr<Connection>& conn) {
  if (!started_ || IsCircuitAddr(conn->remoteAddr)) return;
  auto it = slots_.find(conn->remotePeer);
  if (it == slots_.end()) return;
  auto host = host_.lock();
  if (!host || host->stopped()) return;
  for (const auto& c : host->Connections())
    if (c->remotePeer == conn->remotePeer && !c->session->closed() && !IsCircuitAddr(c->remoteAddr))
      return;  // another connection to the relay still carries the reservation
  // The relay forgets a reservation with its connection: stop advertising it and make a new one.
  auto& slot = *it->second;
  bool advertised = !slot.addrs.empty();
  slot.addrs.clear();
  slot.expire = {};
  Schedule(slot, RetryDelay(slot.failures));
  if (advertised) AnnounceAddrs();
}

std::vector<Multiaddr> CircuitRelayClient::RelayedAddrs() const {
  std::vector<Multiaddr> out;
  if (!started_) return out;
  for (const auto& [relay, slot] : slots_)
    for (const auto& a : slot->addrs) out.push_back(a);
  return out;
}

bool CircuitRelayClient::NeedsRelay() const {
  auto host = host_.lock();
  if (!host) return false;
  for (const auto& a : host->ListenAddrs())
    if (!IsCircuitAddr(a) && !a.IsLoopbackOrPrivate()) return false;
  return true;
}

std::vector<PeerId> CircuitRelayClient::KnownRelays() const {
  return {knownRelays_.begin(), knownRelays_.end()};
}

}  // namespace velto::p2p
