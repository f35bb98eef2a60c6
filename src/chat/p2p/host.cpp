/*
 * Turns TCP sockets, accepted or dialed, into multiplexed connections to peers and passes their
 * streams to protocol handlers. Both directions go through an upgrade that yields a session and
 * the remote peer's ID, then meet in Adopt, which lists the connection, starts the session and
 * spawns identify; circuits upgraded by the relay client enter through AddConnection. Streams the
 * remote opens run through ServeStream, and NewStream is the outgoing counterpart. The shared
 * lists and maps have no locks, and Stop can run while a coroutine is suspended, so the upgrade
 * paths test stopped_ again before they adopt a session.
 */
#include "chat/p2p/host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "chat/p2p/deadline.hpp"
#include "chat/p2p/identify_service.hpp"
#include "chat/p2p/multistream_select.hpp"
#include "chat/p2p/ping_service.hpp"
#include "chat/p2p/upgrader.hpp"

namespace velto::p2p {
namespace {

// Collects the addresses of one family from the interfaces that are up, loopback included. IPv6
// link-local addresses are left out, since they mean nothing without a local scope. A failing
// getifaddrs gives an empty list.
std::vector<asio::ip::address> InterfaceAddresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & 1 /* IFF_UP */)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      asio::ip::address_v6 a(b, sin6->sin6_scope_id);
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

}  // namespace

std::shared_ptr<Host> Host::Create(asio::any_io_executor ex, Ed25519Identity identity,
                                   HostOptions options) {
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // RegisterIdentify, whose weak_from_this would otherwise give an empty pointer.
  auto host = std::shared_ptr<Host>(new Host(ex, std::move(identity), std::move(options)));
  RegisterIdentify(*host);
  RegisterPing(*host);
  return host;
}

// id_ is computed from identity_, not from the moved-from parameter; this relies on identity_
// being declared before id_ in the class.
Host::Host(asio::any_io_executor ex, Ed25519Identity identity, HostOptions options)
    : ex_(ex), identity_(std::move(identity)), id_(identity_.Id()), options_(std::move(options)) {}

Host::~Host() = default;

// Listens on the addresses one by one. When one fails, the exception leaves the earlier ones
// accepting until Stop is called. Names are refused: a listen address must be a literal IP.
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
    acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is reported.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw P2PError("cannot listen on " + text + ": " + ec.message());
    acceptors_.push_back(acceptor);
    asio::co_spawn(ex_, AcceptLoop(acceptor), asio::detached);
  }
}

void Host::Stop() {
  stopped_ = true;
  boost::system::error_code ec;
  for (auto& a : acceptors_) a->close(ec);
  acceptors_.clear();
  // Closing a session can lead to Remove, which erases from connections_, so the loop walks a
  // copy.
  auto conns = connections_;
  for (auto& c : conns) c->session->Close();
  // A stream still negotiating now finds no handler in ServeStream and is reset.
  handlers_.clear();
}

std::vector<Multiaddr> Host::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : acceptors_) {
    boost::system::error_code ec;
    // Asks the socket rather than the options: with the default port 0 the system picks the port,
    // and only the socket knows it.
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
  // Keeps the host alive while the loop runs, so dropping the last outside pointer does not end a
  // listening host; Stop does, by closing the acceptor.
  auto self = shared_from_this();
  while (!stopped_ && acceptor->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) continue;  // out of descriptors and the like: the next accept may work
    // Dropped (the socket closes here): too many at once.
    if (pendingInbound_ >= options_.maxPendingInbound ||
        connections_.size() >= options_.maxConnections)
      continue;
    asio::co_spawn(ex_, HandleInbound(std::move(socket)), asio::detached);
  }
}

Task<> Host::HandleInbound(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  // Read before the socket is moved into the upgrade, after which it can no longer be asked.
  auto remote = socket.remote_endpoint(ec);
  ++pendingInbound_;
  // Gives the pending slot back on each way out, be it success, a failed handshake or a stopped
  // host. It is declared after self, so it is destroyed first, while the counter still exists.
  struct Done {
    std::size_t& n;
    ~Done() { --n; }
  } done{pendingInbound_};
  try {
    auto up = co_await UpgradeInbound(std::move(socket), identity_, options_.upgradeTimeout);
    // Stop may have run during the handshake. It closed only the listed connections, so this
    // session has to be closed here.
    if (stopped_) {
      up.session->Close();
      co_return;
    }
    Adopt(up.session, up.remotePeer, Multiaddr::Tcp(remote.address().to_string(), remote.port()),
          false);
  } catch (const std::exception&) {
    // A peer that fails the handshake is simply not connected.
  }
}

// Lists the connection before starting the session, so that a callback from the session already
// finds it. The callbacks hold weak pointers: a strong one to the connection, which owns the
// session, would form a cycle. Connection observers run before Adopt returns and cannot count on
// `identified` being set, as identify runs in a coroutine of its own.
std::shared_ptr<Connection> Host::Adopt(std::shared_ptr<YamuxSession> session, PeerId remote,
                                        Multiaddr remoteAddr, bool outbound) {
  auto conn = std::make_shared<Connection>();
  conn->remotePeer = std::move(remote);
  conn->remoteAddr = std::move(remoteAddr);
  conn->outbound = outbound;
  conn->session = session;
  connections_.push_back(conn);
  std::weak_ptr<Host> weakHost = weak_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  session->Start(
      [weakHost, weakConn](std::shared_ptr<MuxedStream> stream) {
        auto host = weakHost.lock();
        auto c = weakConn.lock();
        if (!host || !c) return stream->Reset();
        asio::co_spawn(host->ex_, host->ServeStream(c, std::move(stream)), asio::detached);
      },
      [weakHost, raw = conn.get()](const std::string&) {
        // The raw pointer is only compared in Remove, never dereferenced, so it may outlive the
        // connection.
        if (auto host = weakHost.lock()) host->Remove(raw);
      });
  asio::co_spawn(ex_, RunIdentify(shared_from_this(), conn), asio::detached);
  for (const auto& observer : onConnection_) observer(conn);
  return conn;
}

std::shared_ptr<Connection> Host::AddConnection(UpgradedConnection up, Multiaddr remoteAddr,
                                                bool outbound) {
  if (stopped_) {
    up.session->Close();
    throw P2PError("host stopped");
  }
  return Adopt(up.session, up.remotePeer, std::move(remoteAddr), outbound);
}

void Host::Remove(const Connection* conn) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](auto& c) { return c.get() == conn; });
  if (it == connections_.end()) return;
  // Holds the connection for the observers, since the list may have owned the last reference. It
  // is erased first, so they no longer see it in Connections().
  auto gone = *it;
  connections_.erase(it);
  for (const auto& observer : onDisconnection_) observer(gone);
}

// Can run several times for one connection, because identify pushes report here as well.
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
      // On time-out the stream is reset, which is meant to end the negotiation with an error. The
      // raw pointer stays valid because the deadline goes at the end of this block, before the
      // stream does.
      Deadline deadline(ex_, options_.negotiateTimeout, [raw] { raw->Reset(); });
      protocol = co_await AcceptProtocol(*stream, Protocols());
    }
    auto it = handlers_.find(protocol);
    if (it == handlers_.end()) co_return stream->Reset();
    // A copy, because RemoveStreamHandler or Stop may erase the map entry while the handler is
    // suspended, and a lambda coroutine reads its captures from the function object.
    handler = it->second;
    stream->SetNegotiated(protocol, conn->remotePeer);
  } catch (const std::exception&) {
    stream->Reset();
    co_return;
  }
  try {
    co_await handler(stream);
  } catch (const std::exception&) {
    stream->Reset();
  }
}

// Searches from the newest connection back and skips sessions that have closed but not yet been
// removed. With an open older and a closed newer connection to the peer, the older one is
// returned.
std::shared_ptr<Connection> Host::ConnectionTo(const PeerId& peer) const {
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if ((*it)->remotePeer == peer && !(*it)->session->closed()) return *it;
  return nullptr;
}

Task<std::shared_ptr<Connection>> Host::DialOne(const Multiaddr& addr, const PeerId& peer,
                                                std::chrono::milliseconds timeout) {
  if (IsCircuit(addr)) {
    if (!circuitDialer_) throw P2PError("cannot dial " + addr.ToString() + ": no relay transport");
    co_return co_await circuitDialer_(addr, peer);
  }
  auto target = addr.Tcp();
  if (!target) throw P2PError("cannot dial " + addr.ToString() + ": not a TCP address");
  tcp::socket socket(ex_);
  {
    // Closing the socket aborts a pending connect. The deadline lives only in this block, so it
    // cannot close the socket under the upgrade, which has its own time-out.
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
    // Starts as an error so that a lookup without results fails below instead of passing as
    // connected.
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      // Each endpoint gets a fresh socket, as the next may be of another address family. Assigning
      // to the same variable keeps the deadline's reference valid.
      socket = tcp::socket(ex_);
      co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    // Tested before ec, because a time-out would otherwise be reported as an aborted operation.
    if (deadline.expired()) throw P2PError("dial " + addr.ToString() + ": timed out");
    if (ec) throw P2PError("dial " + addr.ToString() + ": " + ec.message());
  }
  auto up = co_await UpgradeOutbound(std::move(socket), identity_, peer, options_.upgradeTimeout);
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
  if (auto c = ConnectionTo(*peer)) co_return c;
  // DialOne takes references; the temporary address lives until this co_await expression is
  // finished.
  co_return co_await DialOne(addr.WithoutPeer(), *peer, options_.dialTimeout);
}

Task<std::shared_ptr<Connection>> Host::Connect(const PeerId& peer) {
  if (auto c = ConnectionTo(peer)) co_return c;
  if (peer == id_) throw P2PError("cannot dial ourselves");
  auto addrs = peers_.Addrs(peer);
  if (addrs.empty()) throw P2PError("no addresses known for " + peer.ToString());
  // Moves relayed addresses to the back and keeps the order within both groups: relay, A, B
  // becomes A, B, relay, with `relayed` pointing at the relay.
  auto relayed =
      std::stable_partition(addrs.begin(), addrs.end(), [](auto& a) { return !IsCircuit(a); });
  // With the defaults, a direct address gets min(15 s, 5 s) = 5 s if a relayed one exists and 15 s
  // if none does; relayed addresses get 15 s either way.
  const auto directTimeout =
      relayed == addrs.end()
          ? options_.dialTimeout
          : std::min(options_.dialTimeout, options_.directDialTimeoutBesideRelay);
  std::string errors;
  for (const auto& a : addrs) {
    try {
      co_return co_await DialOne(a, peer, IsCircuit(a) ? options_.dialTimeout : directTimeout);
    } catch (const std::exception& e) {
      // Failures are gathered, so the final exception gives the reason for each address tried.
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    }
  }
  throw P2PError("cannot reach " + peer.ToString() + ": " + errors);
}

// Connects if needed, then negotiates one of `protocols` within negotiateTimeout. A failure in
// either step reaches the caller as an exception.
Task<std::shared_ptr<MuxedStream>> Host::NewStream(const PeerId& peer,
                                                   const std::vector<std::string>& protocols) {
  auto conn = co_await Connect(peer);
  auto stream = conn->session->OpenStream();
  MuxedStream* raw = stream.get();
  std::string chosen;
  {
    Deadline deadline(ex_, options_.negotiateTimeout, [raw] { raw->Reset(); });
    chosen = co_await SelectProtocol(*stream, protocols);
  }
  stream->SetNegotiated(chosen, peer);
  co_return stream;
}

}  // namespace velto::p2p
