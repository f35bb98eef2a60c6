/*
 * Turns a /dnsaddr/ multiaddr into the plain addresses behind it through TXT lookups.
 * ResolveDnsaddr starts Resolve, which recurses into each entry it accepts and gathers the results
 * in one shared list. Each level fetches its records through TxtRecords, which asks one server at
 * a time through AskServer. A server that fails or stays silent yields an empty optional, and the
 * next one is tried.
 */
#include "mesh/dnsaddr_resolver.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>

#include "mesh/deadline.hpp"
#include "mesh/dns_message.hpp"

namespace velto::p2p {
namespace {

constexpr std::uint16_t kRecursionDesired = 0x0100;
constexpr std::uint16_t kTruncated = 0x0200;
constexpr std::size_t kMaxAnswer = 64 * 1024;

Bytes TxtQuery(const std::string& name, std::uint16_t id) {
  DnsMessage q;
  q.id = id;
  q.flags = kRecursionDesired;
  q.questions.push_back({name, dns_type::kTxt});
  return q.Encode();
}

// One answer from one server: UDP first, TCP when the UDP answer was cut short.
Task<std::optional<DnsMessage>> AskServer(const asio::ip::udp::endpoint& server,
                                          const std::string& name,
                                          std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto id = static_cast<std::uint16_t>(randombytes_uniform(65536));
  const Bytes query = TxtQuery(name, id);
  std::optional<DnsMessage> answer;
  {
    asio::ip::udp::socket socket(ex, server.protocol());
    // Closing the socket makes the pending operation throw, which is how a timeout reaches the
    // catch below. Declared after the socket, the deadline is destroyed first and cannot touch a
    // dead one.
    Deadline deadline(ex, timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    try {
      co_await socket.async_send_to(asio::buffer(query), server, asio::use_awaitable);
      std::vector<std::uint8_t> packet(4096);
      // Stray datagrams, undecodable packets and replies with another ID are skipped without
      // ending the wait; an accepted answer or a socket error ends it.
      while (!answer) {
        asio::ip::udp::endpoint from;
        std::size_t n =
            co_await socket.async_receive_from(asio::buffer(packet), from, asio::use_awaitable);
        if (from != server) continue;
        auto m = DnsMessage::Decode(ByteView(packet.data(), n));
        if (m && m->IsResponse() && m->id == id) answer = std::move(m);
      }
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;
    }
  }
  // The loop is left only with an answer set, so the dereference holds. A truncated answer is
  // discarded in favour of TCP, which gets a fresh timeout: at 5000 ms, one server can take about
  // 10 s.
  if (!(answer->flags & kTruncated)) co_return answer;

  tcp::socket socket(ex);
  Deadline deadline(ex, timeout, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  try {
    co_await socket.async_connect(tcp::endpoint(server.address(), server.port()),
                                  asio::use_awaitable);
    // DNS over TCP puts a two-byte big-endian length before the message: a 300-byte query is
    // preceded by 0x01 0x2c.
    Bytes framed{static_cast<std::uint8_t>(query.size() >> 8),
                 static_cast<std::uint8_t>(query.size() & 0xff)};
    framed.insert(framed.end(), query.begin(), query.end());
    co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
    std::uint8_t len[2];
    co_await asio::async_read(socket, asio::buffer(len), asio::use_awaitable);
    std::vector<std::uint8_t> packet((std::size_t(len[0]) << 8) | len[1]);
    if (packet.size() > kMaxAnswer) co_return std::nullopt;
    co_await asio::async_read(socket, asio::buffer(packet), asio::use_awaitable);
    auto m = DnsMessage::Decode(packet);
    if (m && m->IsResponse() && m->id == id) co_return m;
  } catch (const boost::system::system_error&) {
  }
  co_return std::nullopt;
}

Task<std::vector<std::string>> TxtRecords(const std::string& name, const DnsaddrOptions& options) {
  std::vector<asio::ip::udp::endpoint> servers = options.servers;
  if (servers.empty()) servers = SystemNameServers();
  // The first server that answers decides, even when its answer holds no TXT record.
  for (const auto& server : servers) {
    auto answer = co_await AskServer(server, name, options.queryTimeout);
    if (!answer) continue;
    std::vector<std::string> out;
    for (const auto& r : answer->answers)
      if (r.type == dns_type::kTxt)
        for (const auto& t : r.txt) out.push_back(t);
    co_return out;
  }
  co_return std::vector<std::string>{};
}

Task<> Resolve(const Multiaddr& addr, const DnsaddrOptions& options, int depth,
               std::vector<Multiaddr>& out) {
  const auto& parts = addr.parts();
  // Tested before the depth limit, so a plain address found at the deepest level still counts.
  // With maxDepth 4, lookups happen at depths 0 to 3 and a /dnsaddr/ entry at depth 4 is dropped,
  // which also ends records that point at each other.
  if (parts.empty() || parts.front().code != proto::kDnsaddr) {
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    co_return;
  }
  if (depth >= options.maxDepth) co_return;
  const std::string domain(parts.front().value.begin(), parts.front().value.end());
  const auto wanted = addr.Peer();
  // Named, not temporaries in the co_await: GCC 12 mishandles those.
  const std::string name = "_dnsaddr." + domain;
  const std::vector<std::string> records = co_await TxtRecords(name, options);
  for (const auto& txt : records) {
    constexpr std::string_view kPrefix = "dnsaddr=";
    if (txt.rfind(kPrefix, 0) != 0) continue;
    auto entry = Multiaddr::Parse(std::string_view(txt).substr(kPrefix.size()));
    if (!entry) continue;
    // When the address names a peer, an entry without a peer ID is left out too, as an empty
    // optional differs from wanted.
    if (wanted && entry->Peer() != wanted) continue;
    co_await Resolve(*entry, options, depth + 1, out);
  }
}

}  // namespace

std::vector<asio::ip::udp::endpoint> SystemNameServers(const std::string& resolvConf) {
  std::vector<asio::ip::udp::endpoint> out;
  std::ifstream in(resolvConf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    // A scoped IPv6 server ("fe80::1%eth0") keeps its scope.
    auto address = asio::ip::make_address(value, ec);
    if (!ec) out.emplace_back(address, 53);
  }
  // Also reached when the file cannot be opened, since getline then fails at once.
  if (out.empty()) out.emplace_back(asio::ip::make_address_v4("127.0.0.1"), 53);
  return out;
}

// options lives in this coroutine's frame while Resolve refers to it; addr is a reference and must
// outlive the awaited task.
Task<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr, DnsaddrOptions options) {
  std::vector<Multiaddr> out;
  co_await Resolve(addr, options, 0, out);
  co_return out;
}

}  // namespace velto::p2p
