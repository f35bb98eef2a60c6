/*
 * Runs two coroutines over one multicast UDP socket: QueryLoop sends a query and sleeps,
 * ReceiveLoop answers queries from others and passes the peers found in responses to onPeer_.
 * Query, Answer and ParseResponse only build or read messages, and SendPacket does the sending,
 * always to the group. Start has to come first, as it opens the socket and sets groupEndpoint_.
 * Stop sets stopped_ and wakes both loops so that they end.
 */
#include "chat/p2p/mdns_discovery.hpp"

#include <sodium.h>

namespace velto::p2p {
namespace {

constexpr std::uint32_t kTtl = 120;
constexpr std::string_view kTxtPrefix = "dnsaddr=";

std::string RandomLabel() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t len = 32 + randombytes_uniform(32);  // 32..63, within the DNS label limit
  std::string s;
  // 36 leaves out the string's terminating zero, which is also part of kChars.
  for (std::size_t i = 0; i < len; ++i) s.push_back(kChars[randombytes_uniform(36)]);
  return s;
}

}  // namespace

std::shared_ptr<MdnsDiscovery> MdnsDiscovery::Create(asio::any_io_executor ex, PeerId self,
                                                     std::function<std::vector<Multiaddr>()> addrs,
                                                     MdnsPeerFound onPeer, MdnsOptions options) {
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required because Start calls shared_from_this.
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
      queryTimer_(ex) {}

void MdnsDiscovery::Start() {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  auto group = ip::make_address_v4(options_.group, ec);
  if (ec) throw P2PError("mdns: bad group address " + options_.group);
  groupEndpoint_ = ip::udp::endpoint(group, options_.port);
  socket_.open(ip::udp::v4(), ec);
  // Has to be set before bind, so that several programs on this host can share the mDNS port. Each
  // step runs only if the ones before it succeeded, which keeps the first error in ec.
  if (!ec) socket_.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) socket_.bind(ip::udp::endpoint(ip::address_v4::any(), options_.port), ec);
  if (!ec) socket_.set_option(ip::multicast::join_group(group), ec);
  // Lets other nodes on the same host hear us. Our own packets come back too, and ParseResponse
  // drops those responses.
  if (!ec) socket_.set_option(ip::multicast::enable_loopback(true), ec);
  if (!ec) socket_.set_option(ip::multicast::hops(255), ec);
  if (ec) {
    socket_.close();
    throw P2PError("mdns: " + ec.message());
  }
  // Each loop holds a shared_ptr to this object, so it stays alive until both have ended. Dropping
  // the last outside reference is not enough: Stop must be called.
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->ReceiveLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->QueryLoop(); }, asio::detached);
}

void MdnsDiscovery::Stop() {
  stopped_ = true;
  boost::system::error_code ec;
  // Closing completes a pending receive with operation_aborted, and cancelling the timer ends the
  // wait between queries. The loops then find stopped_ set, which is why it is set first.
  socket_.close(ec);
  queryTimer_.cancel();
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
    // IsLoopbackOrPrivate holds only for addresses that begin with an IPv4 or IPv6 part, so DNS
    // names drop out here and the choice between A and AAAA below has just two cases.
    if (!a.IsLoopbackOrPrivate() || !a.Tcp()) continue;
    std::string txt = std::string(kTxtPrefix) + a.WithPeer(self_).ToString();
    // A TXT string has a one-byte length in DNS, so a longer address cannot be encoded and is left
    // out.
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
    port = a.Tcp()->port;
  }
  // port is still 0 when no address was announced, and then there is no service to describe.
  // Otherwise the single SRV record carries the port of the last announced address and goes ahead
  // of the host records.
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
  // The dot matters: without it, another node whose label merely starts with ours would be taken
  // for us.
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
        // The first address with a peer ID fixes whose packet this is. Later addresses count only
        // if they name the same peer, so with A, B, A the two of A are kept.
        if (!found) found = Found{*peer, {}};
        if (*peer == found->peer) found->addrs.push_back(addr->WithoutPeer());
      }
    }
  };
  scan(r.answers);
  scan(r.additionals);
  // A second check for ourselves, by peer ID: it also catches a node that runs with our identity
  // under another random label.
  if (!found || found->peer == self_) return std::nullopt;
  return found;
}

void MdnsDiscovery::SendPacket(const DnsMessage& m) {
  // asio::buffer does not copy, so the handler holds the shared_ptr to keep the bytes alive until
  // the send has completed.
  auto packet = std::make_shared<Bytes>(m.Encode());
  socket_.async_send_to(asio::buffer(*packet), groupEndpoint_,
                        [packet](boost::system::error_code, std::size_t) {});
}

Task<> MdnsDiscovery::QueryLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    SendPacket(Query());
    queryTimer_.expires_after(options_.queryInterval);
    boost::system::error_code ec;
    // With redirect_error a cancelled wait returns normally instead of throwing, and the loop
    // condition decides whether to go on.
    co_await queryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<> MdnsDiscovery::ReceiveLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(9000);
  while (!stopped_) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || stopped_) break;
    if (ec) continue;
    auto m = DnsMessage::Decode(ByteView(buf.data(), n));
    // Anything on the network can send to this port, so packets that do not decode are skipped and
    // the loop goes on.
    if (!m) continue;
    if (!m->IsResponse()) {
      for (const auto& q : m->questions) {
        if (q.name == options_.serviceName && q.type == dns_type::kPtr) {
          SendPacket(Answer());
          // One answer per packet, however many of its questions match.
          break;
        }
      }
    } else if (auto found = ParseResponse(*m)) {
      if (onPeer_) onPeer_(found->peer, std::move(found->addrs));
    }
  }
}

}  // namespace velto::p2p
