/*
 * Keeps the connections to other peers: accepts and dials TCP, upgrades the sockets to sessions
 * and serves the streams that arrive. Accepted sockets pass through AcceptLoop, HandleInbound and
 * Adopt; TCP dials through Dial or Connect, DialOne and Adopt. Adopt lists a session in
 * connections_ and settles duplicates to one peer; Remove takes it out again, and the per-address
 * counts move with both. No lock guards this state, so the executor must run handlers one at a
 * time, and after a co_await stopped_ and the counts may have changed. The host must be owned by a
 * shared_ptr, as Create arranges, because its coroutines call shared_from_this.
 */
#include "mesh/host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <tuple>

#include "mesh/deadline.hpp"
#include "mesh/identify_service.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/ping_service.hpp"
#include "mesh/upgrader.hpp"

namespace velto::p2p {
namespace {

std::vector<asio::ip::address> InterfaceAddresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & 1 /* IFF_UP */)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      asio::ip::address_v6 a(b, sin6->sin6_scope_id);
      // Link-local addresses are left out, being usable only together with a local interface
      // scope.
      if (!a.is_link_local()) out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

bool IsCircuit(const Multiaddr& addr) {
  return std::any_of(addr.parts().begin(), addr.parts().end(),
                     [](auto& p) { return p.code == proto::kP2pCircuit; });
}

// IPv4 addresses one by one, IPv6 ones by /64: one host can take a whole /64.
std::string AddrGroup(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return "4" + std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  // An IPv4 peer seen through an IPv6 socket gets the key of its plain IPv4 form, taken from bytes
  // 12 to 15, so it is not counted under two keys.
  if (a.to_v6().is_v4_mapped()) return "4" + std::string(b.begin() + 12, b.end());
  return "6" + std::string(b.begin(), b.begin() + 8);
}

std::size_t CountOf(const std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Erases a count that reaches zero, so the map holds just the groups in use. An unknown key, such
// as the empty group, changes nothing.
void Decrement(std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// Two connections opened from both ends within this time are one simultaneous dial.
constexpr auto kSimultaneousDial = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<Host> Host::Create(asio::any_io_executor ex, Ed25519Identity identity,
                                   HostOptions options) {
  auto host = std::shared_ptr<Host>(new Host(ex, std::move(identity), std::move(options)));
  RegisterIdentify(*host);
  RegisterPing(*host);
  return host;
}

// id_ is computed from identity_ and resources_ from options_. Members are initialised in
// declaration order, not in the order of this list, so the class must declare identity_ before id_
// and options_ before resources_.
Host::Host(asio::any_io_executor ex, Ed25519Identity identity, HostOptions options)
    : ex_(ex),
      identity_(std::move(identity)),
      id_(identity_.Id()),
      options_(std::move(options)),
      dialFreed_(std::make_unique<AsyncSignal>(ex)),
      resources_(ResourceManager::Create(options_.resources)) {}

Host::~Host() = default;

void Host::Start() {
  for (const auto& text : options_.listenAddrs) {
    auto addr = Multiaddr::Parse(text);
    auto target = addr ? addr->Tcp() : std::nullopt;
    if (!target || target->isName) throw P2PError("cannot listen on " + text);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(target->host, ec);
    if (ec) throw P2PError("cannot listen on " + text);
    auto acceptor = std::make_shared<tcp::acceptor>(ex_);
    tcp::endpoint ep(ip, target->port);
    // Each step runs only while ec is clear, so the first failure is the one reported. Acceptors
    // opened before a throw stay in acceptors_ and keep accepting until Stop.
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw P2PError("cannot listen on " + text + ": " + ec.message());
    acceptors_.push_back(acceptor);
    asio::co_spawn(ex_, AcceptLoop(acceptor), asio::detached);
  }
  // An interval of zero turns periodic trimming off; the timer check keeps a second Start from
  // spawning a second loop.
  if (!trimTimer_ && options_.connTrimInterval.count() > 0) {
    trimTimer_ = std::make_shared<asio::steady_timer>(ex_);
    asio::co_spawn(ex_, TrimLoop(weak_from_this(), trimTimer_, options_.connTrimInterval),
                   asio::detached);
  }
}

// Holds the host weakly while it waits, so the loop does not keep it alive: the strong pointer
// lasts for one pass. The timer is shared because the wait may outlast the host.
Task<> Host::TrimLoop(std::weak_ptr<Host> weak, std::shared_ptr<asio::steady_timer> timer,
                      std::chrono::milliseconds interval) {
  while (true) {
    timer->expires_after(interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (ec || !self || self->stopped_) co_return;
    self->TrimConnections();
  }
}

// Works between two marks: with a high one of 100 and a low one of 80, nothing happens up to 100
// connections, while 101 lead to 21 drops. Fewer go when too few are past the grace period and
// unprotected.
void Host::TrimConnections() {
  if (connections_.size() <= options_.connHighWater) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& c : connections_)
    if (!c->session->closed() && now - c->opened >= options_.connGracePeriod &&
        !protected_.contains(c->remotePeer))
      idle.push_back(c);
  // Least useful first: no streams, then never identified, then idle the longest.
  auto rank = [](const std::shared_ptr<Connection>& c) {
    return std::make_tuple(c->session->StreamCount() > 0, c->identified.has_value(),
                           c->session->idleSince());
  };
  std::sort(idle.begin(), idle.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); });
  for (auto& c : idle) {
    if (connections_.size() <= options_.connLowWater) break;
    ++stats_.trimmedConnections;
    Drop(c);
  }
}

void Host::Stop() {
  // Set before the wake-ups below, so that a dial waiting for a slot sees it and throws.
  stopped_ = true;
  if (trimTimer_) trimTimer_->cancel();
  dialFreed_->Notify();
  boost::system::error_code ec;
  for (auto& a : acceptors_) a->close(ec);
  acceptors_.clear();
  // A copy, as a session's close callback ends in Remove, which erases from connections_.
  auto conns = connections_;
  for (auto& c : conns) c->session->Close();
  handlers_.clear();
}

std::vector<Multiaddr> Host::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : acceptors_) {
    boost::system::error_code ec;
    // Read from the bound socket, so a configured port of 0 shows as the port the system picked. A
    // wildcard address is replaced by the interface addresses of its own family.
    auto ep = a->local_endpoint(ec);
    if (ec) continue;
    if (ep.address().is_unspecified()) {
      for (const auto& ip : InterfaceAddresses(ep.address().is_v6()))
        out.push_back(Multiaddr::Tcp(ip.to_string(), ep.port()));
    } else {
      out.push_back(Multiaddr::Tcp(ep.address().to_string(), ep.port()));
    }
  }
  for (const auto& source : addrSources_)
    for (auto& a : source()) out.push_back(std::move(a));
  return out;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  handlers_[protocol] = std::move(handler);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  handlers_.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

Task<> Host::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  // The loop owns the host for as long as it runs, so letting go of the last outside pointer does
  // not destroy a listening host; Stop has to close the acceptor first.
  auto self = shared_from_this();
  auto backOff = options_.acceptBackoffMin;
  asio::steady_timer pause(ex_);
  while (!stopped_ && acceptor->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: wait for some to be freed instead of spinning.
      ++stats_.acceptFailures;
      // Failures in a row double the pause: with bounds of 50 ms and 1 s it goes 50, 100, 200,
      // 400, 800, 1000. A successful accept resets it.
      pause.expires_after(backOff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backOff = std::min(backOff * 2, options_.acceptBackoffMax);
      continue;
    }
    backOff = options_.acceptBackoffMin;
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;
    // An empty group exempts a loopback peer from the per-address limits, here as in HandleInbound
    // and Adopt; the global limits still apply.
    std::string group = remote.address().is_loopback() && !options_.perAddrLimitsOnLoopback
                            ? std::string()
                            : AddrGroup(remote.address());
    // Dropped (the socket closes here): too many at once, or too many from that address.
    if (pendingInbound_ >= options_.maxPendingInbound ||
        connections_.size() >= options_.maxConnections ||
        (!group.empty() &&
         (CountOf(pendingByGroup_, group) >= options_.maxPendingInboundPerAddr ||
          CountOf(connectionsByGroup_, group) >= options_.maxConnectionsPerAddr))) {
      ++stats_.refusedInbound;
      continue;
    }
    asio::co_spawn(ex_, HandleInbound(std::move(socket), std::move(group)), asio::detached);
  }
}

Task<> Host::HandleInbound(tcp::socket socket, std::string group) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  ++pendingInbound_;
  if (!group.empty()) ++pendingByGroup_[group];
  struct Done {
    Host& host;
    const std::string& group;
    ~Done() {
      --host.pendingInbound_;
      Decrement(host.pendingByGroup_, group);
    }
  } done{*this, group};
  try {
    auto up = co_await UpgradeInbound(std::move(socket), identity_, options_.upgradeTimeout);
    // Checked again because several handshakes may have been admitted against the same free place:
    // with a limit of 8 and 7 connected, three can be pending, and the two that finish last are
    // refused.
    if (stopped_ || connections_.size() >= options_.maxConnections ||
        (!group.empty() && CountOf(connectionsByGroup_, group) >= options_.maxConnectionsPerAddr)) {
      if (!stopped_) ++stats_.refusedInbound;
      // Started without callbacks, the session serves no stream and reports no close to a host
      // that never listed it.
      up.session->Start(nullptr, nullptr);
      up.session->Close();
      co_return;
    }
    Adopt(up.session, up.remotePeer, Multiaddr::Tcp(remote.address().to_string(), remote.port()),
          false, group);
  } catch (const std::exception&) {
    // A peer that fails the handshake is simply not connected.
  }
}

Host::Duplicate Host::Judge(const Connection& fresh, const Connection& old) const {
  const bool freshDirect = !IsCircuit(fresh.remoteAddr), oldDirect = !IsCircuit(old.remoteAddr);
  if (freshDirect != oldDirect) return freshDirect ? Duplicate::kReplace : Duplicate::kKeepOld;
  // Opposite directions mean that the dialers are different peers, so both ends compare the same
  // two IDs and keep the same connection. If A's ID is smaller than B's, A's dial survives: on A
  // as the outbound one, on B as the inbound one.
  if (fresh.outbound != old.outbound && fresh.opened - old.opened < kSimultaneousDial) {
    // Both ends dialled at once: both keep the one dialled by the smaller ID.
    const PeerId& freshDialer = fresh.outbound ? id_ : fresh.remotePeer;
    const PeerId& oldDialer = old.outbound ? id_ : old.remotePeer;
    return freshDialer < oldDialer ? Duplicate::kReplace : Duplicate::kKeepOld;
  }
  // A reconnect (the peer restarted or changed networks, and the old one is dead but we have not
  // noticed) or a peer that dials again while the old one works: asking the old one tells which.
  return Duplicate::kCheckOld;
}

// Settles duplicates, lists the connection and starts its session. The result is the connection to
// use for now, which is the old one when that wins or is still being checked.
std::shared_ptr<Connection> Host::Adopt(std::shared_ptr<YamuxSession> session, PeerId remote,
                                        Multiaddr remoteAddr, bool outbound,
                                        std::string addrGroup) {
  auto conn = std::make_shared<Connection>();
  conn->remotePeer = std::move(remote);
  conn->remoteAddr = std::move(remoteAddr);
  conn->outbound = outbound;
  conn->session = session;
  auto scope = resources_->OpenConnection();
  scope->SetPeer(conn->remotePeer.bytes());
  session->SetScope(std::move(scope));
  session->SetStreamIdleTimeout(options_.streamIdleTimeout);
  auto old = ConnectionTo(conn->remotePeer);
  const auto verdict = old ? Judge(*conn, *old) : Duplicate::kReplace;
  if (verdict == Duplicate::kKeepOld) {
    ++stats_.refusedDuplicates;
    session->Start(nullptr, nullptr);
    session->Close();
    return old;
  }
  conn->addrGroup = std::move(addrGroup);
  // Counted only once the connection is sure to be listed, since Remove takes the count back only
  // for listed ones.
  if (!conn->addrGroup.empty()) ++connectionsByGroup_[conn->addrGroup];
  // While the old one is being checked it stays the one new streams take.
  if (verdict == Duplicate::kCheckOld)
    connections_.insert(connections_.begin(), conn);
  else
    connections_.push_back(conn);
  std::weak_ptr<Host> weakHost = weak_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  // Listing comes before Start, so a close reported at once finds an entry to remove. The
  // callbacks hold weak pointers because the connection owns the session they are given to; strong
  // ones could form a cycle. raw is compared in Remove, never dereferenced.
  session->Start(
      [weakHost, weakConn](std::shared_ptr<MuxedStream> stream) {
        auto host = weakHost.lock();
        auto c = weakConn.lock();
        if (!host || !c) return stream->Reset();
        asio::co_spawn(host->ex_, host->ServeStream(c, std::move(stream)), asio::detached);
      },
      [weakHost, raw = conn.get()](const std::string&) {
        if (auto host = weakHost.lock()) host->Remove(raw);
      });
  if (old && verdict == Duplicate::kReplace) {
    ++stats_.replacedConnections;
    Drop(old);
  } else if (old) {
    asio::co_spawn(ex_, KeepOneOf(old, conn), asio::detached);
  }
  asio::co_spawn(ex_, RunIdentify(shared_from_this(), conn), asio::detached);
  for (const auto& observer : onConnection_) observer(conn);
  // Being posted, the trimming runs after Adopt has returned, not between its steps.
  if (connections_.size() > options_.connHighWater)
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->TrimConnections();
    });
  return old && verdict == Duplicate::kCheckOld ? old : conn;
}

// Pings the old connection, then drops one of the two. An answer in time keeps the old one; a
// timeout or a closed session lets the new one take over. A ping that merely fails sets no flag,
// so the wait goes on until one of those happens.
Task<> Host::KeepOneOf(std::shared_ptr<Connection> old, std::shared_ptr<Connection> fresh) {
  auto self = shared_from_this();
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex) {}
    AsyncSignal done;
    bool answered = false, timedOut = false;
  };
  // Shared with the ping and the timer callback, as either may finish after this coroutine has
  // returned.
  auto state = std::make_shared<State>(ex_);
  asio::co_spawn(
      ex_,
      [old, state]() -> Task<> {
        try {
          co_await old->session->Ping();
          state->answered = true;
        } catch (const std::exception&) {
        }
        state->done.Notify();
      },
      asio::detached);
  asio::steady_timer timer(ex_, options_.duplicateCheckTimeout);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    state->timedOut = true;
    state->done.Notify();
  });
  while (!state->answered && !state->timedOut && !old->session->closed())
    co_await state->done.Wait();
  timer.cancel();
  if (state->answered && !old->session->closed()) {
    // The old one works: the peer gets no second connection.
    ++stats_.refusedDuplicates;
    Drop(fresh);
  } else {
    ++stats_.replacedConnections;
    Drop(old);
  }
}

void Host::Protect(const PeerId& peer, bool on) {
  if (on)
    protected_.insert(peer);
  else
    protected_.erase(peer);
}

// Removal comes first: a close callback that follows finds nothing listed, so observers hear of
// the connection once.
void Host::Drop(std::shared_ptr<Connection> conn) {
  Remove(conn.get());
  conn->session->Close();
}

std::shared_ptr<Connection> Host::AddConnection(UpgradedConnection up, Multiaddr remoteAddr,
                                                bool outbound) {
  if (stopped_) {
    up.session->Close();
    throw P2PError("host stopped");
  }
  return Adopt(up.session, up.remotePeer, std::move(remoteAddr), outbound);
}

// A connection no longer listed is ignored, so a repeated call changes nothing. gone keeps it
// alive for the observers after the erase.
void Host::Remove(const Connection* conn) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](auto& c) { return c.get() == conn; });
  if (it == connections_.end()) return;
  auto gone = *it;
  connections_.erase(it);
  if (!gone->addrGroup.empty()) Decrement(connectionsByGroup_, gone->addrGroup);
  for (const auto& observer : onDisconnection_) observer(gone);
}

void Host::NotifyIdentified(const std::shared_ptr<Connection>& conn) {
  for (const auto& observer : onIdentified_) observer(conn);
}

Task<> Host::ServeStream(std::shared_ptr<Connection> conn, std::shared_ptr<MuxedStream> stream) {
  auto self = shared_from_this();
  StreamHandler handler;
  try {
    std::string protocol;
    {
      MuxedStream* raw = stream.get();
      // Limits the negotiation only: the deadline ends with this block, before the handler runs,
      // so a long-lived stream is not reset.
      Deadline deadline(ex_, options_.negotiateTimeout, [raw] { raw->Reset(); });
      protocol = co_await AcceptProtocol(*stream, Protocols());
    }
    // Looked up now, as handlers may have been removed during the negotiation. The copy taken
    // below stays valid if the handler is removed while it runs.
    auto it = handlers_.find(protocol);
    if (it == handlers_.end()) co_return stream->Reset();
    handler = it->second;
    stream->SetNegotiated(protocol, conn->remotePeer);
  } catch (const std::exception&) {
    stream->Reset();
    co_return;
  }
  if (!conn->session->scope().AddProtocolStream(stream->protocol())) {
    ++stats_.refusedStreams;
    co_return stream->Reset();
  }
  // Built only after AddProtocolStream succeeded, so each removal matches one addition, also when
  // the handler throws.
  struct Held {
    std::shared_ptr<YamuxSession> session;
    std::string protocol;
    ~Held() { session->scope().RemoveProtocolStream(protocol); }
  } held{conn->session, stream->protocol()};
  try {
    co_await handler(stream);
  } catch (const std::exception&) {
    stream->Reset();
  }
}

// Returns holding a slot, which the caller must give back through ReleaseDialSlot. With 8 slots
// and a queue of 64, the 9th dial under way waits and the 73rd is refused. The wait is a loop
// because another dial may take the freed slot before this one resumes.
Task<> Host::DialSlot() {
  if (activeDials_ >= options_.maxConcurrentDials) {
    if (queuedDials_ >= options_.maxQueuedDials) {
      ++stats_.refusedDials;
      throw P2PError("too many dials under way");
    }
    ++queuedDials_;
    while (activeDials_ >= options_.maxConcurrentDials && !stopped_) co_await dialFreed_->Wait();
    --queuedDials_;
    if (stopped_) throw P2PError("host stopped");
  }
  ++activeDials_;
}

void Host::ReleaseDialSlot() {
  --activeDials_;
  dialFreed_->Notify();
}

// Searches from the back, where Adopt puts a connection that has won. One whose rival is still
// being checked went in at the front, so the old one is found before it.
std::shared_ptr<Connection> Host::ConnectionTo(const PeerId& peer) const {
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if ((*it)->remotePeer == peer && !(*it)->session->closed()) return *it;
  return nullptr;
}

Task<std::shared_ptr<Connection>> Host::DialOne(
    const Multiaddr& addr, const PeerId& peer, std::chrono::milliseconds timeout,
    std::optional<std::chrono::steady_clock::time_point> whole) {
  if (IsCircuit(addr)) {
    if (!circuitDialer_) throw P2PError("cannot dial " + addr.ToString() + ": no relay transport");
    co_return co_await circuitDialer_(addr, peer);
  }
  auto target = addr.Tcp();
  if (!target) throw P2PError("cannot dial " + addr.ToString() + ": not a TCP address");
  co_await DialSlot();
  // Keeps the slot through the upgrade and Adopt, and frees it when any step throws.
  struct Slot {
    Host& host;
    ~Slot() { host.ReleaseDialSlot(); }
  } slot{*this};
  tcp::socket socket(ex_);
  {
    Deadline deadline(ex_, timeout, [&socket] {
      boost::system::error_code ec;
      socket.close(ec);
    });
    std::vector<tcp::endpoint> endpoints;
    if (target->isName) {
      tcp::resolver resolver(ex_);
      auto results = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                     asio::use_awaitable);
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    } else {
      endpoints.emplace_back(asio::ip::make_address(target->host), target->port);
    }
    // Starts as an error, so that a name with no endpoints fails instead of looking connected.
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      // A new socket for each try, because one opened for IPv4 cannot connect to an IPv6 endpoint.
      // The deadline refers to the variable and so closes whichever socket is current.
      socket = tcp::socket(ex_);
      co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    // Asked before ec, where a close by the deadline would show as a mere cancelled operation.
    if (deadline.expired()) throw P2PError("dial " + addr.ToString() + ": timed out");
    if (ec) throw P2PError("dial " + addr.ToString() + ": " + ec.message());
  }
  auto upgradeLimit = options_.upgradeTimeout;
  if (whole) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *whole - std::chrono::steady_clock::now());
    // With 10 s allowed and 3 s left, the upgrade gets 3 s; with nothing left it still gets 1 ms,
    // not zero or a negative time.
    upgradeLimit = std::clamp(left, std::chrono::milliseconds(1), upgradeLimit);
  }
  auto up = co_await UpgradeOutbound(std::move(socket), identity_, peer, upgradeLimit);
  if (stopped_) {
    up.session->Close();
    throw P2PError("host stopped");
  }
  co_return Adopt(up.session, up.remotePeer, addr.WithoutPeer(), true);
}

Task<std::shared_ptr<Connection>> Host::Dial(const Multiaddr& addr) {
  auto peer = addr.Peer();
  if (!peer) throw P2PError("cannot dial " + addr.ToString() + ": no /p2p/ peer ID");
  if (*peer == id_) throw P2PError("cannot dial ourselves");
  // An open connection to the peer is returned whatever address it uses, so addr may go undialled.
  if (auto c = ConnectionTo(*peer)) co_return c;
  co_return co_await DialOne(addr.WithoutPeer(), *peer, options_.dialTimeout);
}

Task<std::shared_ptr<Connection>> Host::Connect(const PeerId& peer) {
  if (auto c = ConnectionTo(peer)) co_return c;
  if (peer == id_) throw P2PError("cannot dial ourselves");
  auto addrs = peers_.Addrs(peer);
  if (addrs.empty()) throw P2PError("no addresses known for " + peer.ToString());
  auto relayed =
      std::stable_partition(addrs.begin(), addrs.end(), [](auto& a) { return !IsCircuit(a); });
  // A relay to fall back on shortens the direct tries: at 15 s normally and 5 s beside a relay,
  // two unresponsive direct addresses cost about 10 s instead of 30 before the relay's turn.
  const auto directTimeout =
      relayed == addrs.end()
          ? options_.dialTimeout
          : std::min(options_.dialTimeout, options_.directDialTimeoutBesideRelay);
  std::string errors;
  for (const auto& a : addrs) {
    try {
      co_return co_await DialOne(a, peer, IsCircuit(a) ? options_.dialTimeout : directTimeout);
    } catch (const std::exception& e) {
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    }
  }
  throw P2PError("cannot reach " + peer.ToString() + ": " + errors);
}

Task<std::shared_ptr<Connection>> Host::Connect(const PeerId& peer,
                                                std::chrono::milliseconds limit) {
  if (auto c = ConnectionTo(peer)) co_return c;
  if (peer == id_) throw P2PError("cannot dial ourselves");
  auto addrs = peers_.Addrs(peer);
  if (addrs.empty()) throw P2PError("no addresses known for " + peer.ToString());
  std::stable_partition(addrs.begin(), addrs.end(), [](auto& a) { return !IsCircuit(a); });
  // One end point for all tries: with a limit of 10 s, a first try that fails after 4 s leaves at
  // most 6 s for the next. DialOne gets it as well, to shorten the upgrade.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string errors;
  for (const auto& a : addrs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    try {
      co_return co_await DialOne(a, peer, std::min(left, options_.dialTimeout), until);
    } catch (const std::exception& e) {
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    }
  }
  throw P2PError("cannot reach " + peer.ToString() + " in time: " + errors);
}

Task<std::shared_ptr<MuxedStream>> Host::NewStream(const PeerId& peer,
                                                   const std::vector<std::string>& protocols) {
  auto conn = co_await Connect(peer);
  auto stream = conn->session->OpenStream();
  MuxedStream* raw = stream.get();
  std::string chosen;
  {
    // The deadline is gone before the caller gets the stream, so it bounds the negotiation alone.
    Deadline deadline(ex_, options_.negotiateTimeout, [raw] { raw->Reset(); });
    chosen = co_await SelectProtocol(*stream, protocols);
  }
  stream->SetNegotiated(chosen, peer);
  co_return stream;
}

}  // namespace velto::p2p
