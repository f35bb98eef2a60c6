/*
 * Runs an mDNS responder and browser on one UDP socket. Start opens the socket and spawns two
 * coroutines: QueryLoop multicasts a query at each interval, and ReceiveLoop reads datagrams and
 * passes them to HandlePacket. A query there leads to a rate-limited Answer; a response goes
 * through the admission checks and ParseResponse before onPeer_ is called. Stop sets stopped_,
 * closes the socket and cancels the timers, which ends both loops. Coroutines and the answer timer
 * hold shared pointers, so the object outlives its pending work.
 */
#include "mesh/mdns_discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace velto::p2p {
namespace {

constexpr std::uint32_t kTtl = 120;
constexpr std::string_view kTxtPrefix = "dnsaddr=";
// The same records are multicast at most once a second.
constexpr std::chrono::seconds kAnswerGap{1};
// Datagrams read in one turn before other work on the loop gets its own.
constexpr int kReadsPerTurn = 64;

std::string RandomLabel() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t len = 32 + randombytes_uniform(32);  // 32..63, within the DNS label limit
  std::string s;
  // 36 is the 26 letters plus 10 digits; sizeof kChars would also count the terminating zero.
  for (std::size_t i = 0; i < len; ++i) s.push_back(kChars[randombytes_uniform(36)]);
  return s;
}

}  // namespace

std::shared_ptr<MdnsDiscovery> MdnsDiscovery::Create(asio::any_io_executor ex, PeerId self,
                                                     std::function<std::vector<Multiaddr>()> addrs,
                                                     MdnsPeerFound onPeer, MdnsOptions options) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because Start calls shared_from_this.
  return std::shared_ptr<MdnsDiscovery>(new MdnsDiscovery(ex, std::move(self), std::move(addrs),
                                                          std::move(onPeer), std::move(options)));
}

MdnsDiscovery::MdnsDiscovery(asio::any_io_executor ex, PeerId self,
                             std::function<std::vector<Multiaddr>()> addrs, MdnsPeerFound onPeer,
                             MdnsOptions options)
    : ex_(ex),
      self_(std::move(self)),
      addrs_(std::move(addrs)),
      onPeer_(std::move(onPeer)),
      options_(std::move(options)),
      instance_(RandomLabel()),
      socket_(ex),
      queryTimer_(ex),
      answerTimer_(ex),
      admission_(options_.limits) {}

void MdnsDiscovery::refreshNetworks() {
  // A function given in the options takes the place of reading the interfaces.
  admission_.SetLocalNetworks(options_.localNetworks ? options_.localNetworks()
                                                     : ReadLocalNetworks());
}

void MdnsDiscovery::Start() {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  auto group = ip::make_address_v4(options_.group, ec);
  if (ec) throw P2PError("mdns: bad group address " + options_.group);
  groupEndpoint_ = ip::udp::endpoint(group, options_.port);
  socket_.open(ip::udp::v4(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first error. Address reuse
  // has to be set before bind, so that other mDNS programs on this host can share the port.
  if (!ec) socket_.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) socket_.bind(ip::udp::endpoint(ip::address_v4::any(), options_.port), ec);
  if (!ec) socket_.set_option(ip::multicast::join_group(group), ec);
  // Lets other nodes on this host hear our packets. Our own come back as well, and ParseResponse
  // drops them.
  if (!ec) socket_.set_option(ip::multicast::enable_loopback(true), ec);
  if (!ec) socket_.set_option(ip::multicast::hops(255), ec);
  // Where each datagram was sent: answers count only when multicast to the group.
  const int on = 1;
  if (!ec && ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (ec) {
    socket_.close();
    throw P2PError("mdns: " + ec.message());
  }
  // Done before the loops start, so the first datagram is already checked against known networks.
  refreshNetworks();
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->ReceiveLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->QueryLoop(); }, asio::detached);
}

void MdnsDiscovery::Stop() {
  // Set before the cancellations, so that whatever they wake sees it and ends.
  stopped_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  queryTimer_.cancel();
  answerTimer_.cancel();
}

DnsMessage MdnsDiscovery::Query() const {
  DnsMessage m;
  m.questions.push_back({options_.serviceName, dns_type::kPtr});
  return m;
}

DnsMessage MdnsDiscovery::Answer() const {
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  std::string instanceName = instance_ + "." + options_.serviceName;
  DnsRecord ptr;
  ptr.name = options_.serviceName;
  ptr.type = dns_type::kPtr;
  ptr.ttl = kTtl;
  ptr.target = instanceName;
  m.answers.push_back(ptr);
  std::string hostName = instance_ + ".local";
  std::uint16_t port = 0;
  for (const auto& a : addrs_()) {
    // Only loopback and private TCP addresses are announced. If none qualify, the answer holds
    // just the PTR record.
    if (!a.IsLoopbackOrPrivate() || !a.Tcp()) continue;
    std::string txt = std::string(kTxtPrefix) + a.WithPeer(self_).ToString();
    // A string in a TXT record has a one-byte length, so longer ones cannot be encoded.
    if (txt.size() > 255) continue;
    DnsRecord rec;
    rec.name = instanceName;
    rec.type = dns_type::kTxt;
    rec.ttl = kTtl;
    rec.txt = {txt};
    m.answers.push_back(rec);
    // go's browser wants a host record and a service record next to the TXT ones.
    DnsRecord host;
    host.name = hostName;
    host.ttl = kTtl;
    host.type = a.parts()[0].code == proto::kIp4 ? dns_type::kA : dns_type::kAaaa;
    host.address = a.parts()[0].value;
    m.additionals.push_back(host);
    // The single service record below carries the port of the last address announced; 0 means
    // there was none.
    port = a.Tcp()->port;
  }
  if (port) {
    DnsRecord srv;
    srv.name = instanceName;
    srv.type = dns_type::kSrv;
    srv.ttl = kTtl;
    srv.port = port;
    srv.target = hostName;
    m.additionals.insert(m.additionals.begin(), srv);
  }
  return m;
}

std::optional<MdnsDiscovery::Found> MdnsDiscovery::ParseResponse(const DnsMessage& r) const {
  if (!r.IsResponse()) return std::nullopt;
  std::string instance;
  for (const auto& a : r.answers)
    if (a.type == dns_type::kPtr && a.name == options_.serviceName) instance = a.target;
  // A target under our own random label is our own multicast coming back.
  if (instance.empty() || instance.starts_with(instance_ + ".")) return std::nullopt;
  std::optional<Found> found;
  auto scan = [&](const std::vector<DnsRecord>& records) {
    for (const auto& rec : records) {
      if (rec.type != dns_type::kTxt) continue;
      for (const auto& s : rec.txt) {
        if (!s.starts_with(kTxtPrefix)) continue;
        auto addr = Multiaddr::Parse(std::string_view(s).substr(kTxtPrefix.size()));
        auto peer = addr ? addr->Peer() : std::nullopt;
        if (!peer) continue;
        // The first valid address decides the peer, and addresses naming another peer are then
        // ignored. Answers are scanned before additionals, so a peer in the answers wins.
        if (!found) found = Found{*peer, {}};
        // The peer part is removed because UsableAddrs refuses addresses that carry one.
        if (*peer == found->peer) found->addrs.push_back(addr->WithoutPeer());
      }
    }
  };
  scan(r.answers);
  scan(r.additionals);
  if (!found || found->peer == self_) return std::nullopt;
  return found;
}

void MdnsDiscovery::SendPacket(const DnsMessage& m) {
  auto packet = std::make_shared<Bytes>(m.Encode());
  // The handler's copy of the pointer keeps the bytes alive until the send completes. Send errors
  // are ignored; queries are repeated at the next interval anyway.
  socket_.async_send_to(asio::buffer(*packet), groupEndpoint_,
                        [packet](boost::system::error_code, std::size_t) {});
}

void MdnsDiscovery::ScheduleAnswer() {
  if (answerPending_ || stopped_) return;
  const auto now = std::chrono::steady_clock::now();
  // With an answer sent at 10.0 s, queries at 10.2 and 10.7 lead to one answer at 11.0, while a
  // query at 11.5 would have been answered at once.
  if (now - lastAnswer_ >= kAnswerGap) {
    lastAnswer_ = now;
    SendPacket(Answer());
    return;
  }
  // Queries in the gap share one answer at its end; a flood of them still costs one a second.
  answerPending_ = true;
  answerTimer_.expires_at(lastAnswer_ + kAnswerGap);
  answerTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // Cleared even when the wait was cancelled, since otherwise no later answer could be
    // scheduled.
    self->answerPending_ = false;
    if (ec || self->stopped_) return;
    self->lastAnswer_ = std::chrono::steady_clock::now();
    // Built when the timer fires, so it carries the addresses current at that moment.
    self->SendPacket(self->Answer());
  });
}

void MdnsDiscovery::HandlePacket(ByteView packet, const asio::ip::address& source, bool toGroup) {
  // The source is checked before decoding, so packets from elsewhere cost no parsing.
  if (!admission_.SourceAllowed(source)) return;
  auto m = DnsMessage::Decode(packet);
  if (!m) return;
  if (!m->IsResponse()) {
    for (const auto& q : m->questions) {
      if (q.name == options_.serviceName && q.type == dns_type::kPtr) {
        // One matching question is enough, as the answer is the same for all. Queries draw no
        // admission tokens; ScheduleAnswer limits their cost.
        ScheduleAnswer();
        break;
      }
    }
    return;
  }
  // We never ask for unicast answers, so one sent to us alone is not a neighbour's.
  if (!toGroup) return;
  const auto now = std::chrono::steady_clock::now();
  // The token is spent before the content is examined, so responses that turn out useless count
  // against the rate too.
  if (!admission_.TakeAnswer(source, now)) return;
  auto found = ParseResponse(*m);
  if (!found) return;
  auto addrs = admission_.UsableAddrs(source, found->addrs);
  // Addresses are filtered before TakeReport, so a peer with nothing to dial does not take up one
  // of the limited report places.
  if (addrs.empty() || !admission_.TakeReport(found->peer.ToString(), source, now)) return;
  if (onPeer_) onPeer_(found->peer, std::move(addrs));
}

Task<> MdnsDiscovery::QueryLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    SendPacket(Query());
    queryTimer_.expires_after(options_.queryInterval);
    boost::system::error_code ec;
    // The error goes into ec because a cancelled wait would otherwise throw; the loop then ends
    // through stopped_.
    co_await queryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Interfaces can change while running, so the networks are read again before each further
    // query.
    if (!stopped_) refreshNetworks();
  }
}

Task<> MdnsDiscovery::ReceiveLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(9000);
  const auto group = groupEndpoint_.address().to_v4();
  while (!stopped_) {
    boost::system::error_code ec;
    // Waits only for readiness. The read itself uses recvmsg, which also delivers the control data
    // holding the destination address.
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || stopped_) break;
    if (ec) continue;
    for (int i = 0; i < kReadsPerTurn && !stopped_; ++i) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
      // Set up afresh for each datagram, since recvmsg overwrites the lengths and flags.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_DONTWAIT makes an empty socket return an error instead of blocking the thread that
      // runs the loop.
      const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // drained (or an error the next wait reports)
      }
      // A datagram larger than the 9000-byte buffer arrives cut short and is dropped rather than
      // decoded in part.
      if ((msg.msg_flags & MSG_TRUNC) || from.sin_family != AF_INET) continue;
      bool toGroup = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // Compares the destination in the packet's IP header with the group. Without this control
        // message toGroup stays false, and a response is then ignored.
        toGroup = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)) == group;
      }
      HandlePacket(ByteView(buf.data(), static_cast<std::size_t>(n)),
                   asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), toGroup);
    }
  }
}

}  // namespace velto::p2p
