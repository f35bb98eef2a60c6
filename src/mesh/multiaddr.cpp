/*
 * Converts multiaddrs between binary, text and a list of parts, and answers questions about the
 * list. The table kProtocols drives both directions: a code or name is looked up there, and the
 * kind of its value decides how the value is measured, checked and spelled. FromBytes and Parse
 * refuse unknown protocols and malformed values, so the other methods index into values and
 * dereference lookups without checking again. A new way to add parts must keep that promise.
 */
#include "mesh/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

// The shape of a part's value. kText and kPeer vary in length and carry a uvarint length in
// binary; the others have a fixed size, which is zero for kNone.
enum class Value { kNone, kIp4, kIp6, kPort, kText, kPeer };

struct Protocol {
  std::uint64_t code;
  std::string_view name;
  Value value;
};

constexpr Protocol kProtocols[] = {
    {proto::kIp4, "ip4", Value::kIp4},
    {proto::kTcp, "tcp", Value::kPort},
    {proto::kIp6, "ip6", Value::kIp6},
    {proto::kDns, "dns", Value::kText},
    {proto::kDns4, "dns4", Value::kText},
    {proto::kDns6, "dns6", Value::kText},
    {proto::kDnsaddr, "dnsaddr", Value::kText},
    {proto::kUdp, "udp", Value::kPort},
    {proto::kP2pCircuit, "p2p-circuit", Value::kNone},
    {proto::kP2p, "p2p", Value::kPeer},
    {proto::kTls, "tls", Value::kNone},
    {proto::kQuic, "quic", Value::kNone},
    {proto::kQuicV1, "quic-v1", Value::kNone},
    {proto::kWs, "ws", Value::kNone},
    {proto::kWss, "wss", Value::kNone},
};

// DNS names are at most 253 characters; the limit also bounds what a peer makes us keep.
constexpr std::size_t kMaxTextValue = 255;

const Protocol* ByCode(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

// The older name "ipfs" is accepted as another spelling of "p2p"; ToString writes "p2p" for both.
const Protocol* ByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Tells whether raw bytes fit the kind. This is what lets ValueToText and Tcp read fixed offsets
// later.
bool ValidValue(Value kind, ByteView v) {
  switch (kind) {
    case Value::kNone:
      return v.empty();
    case Value::kIp4:
      return v.size() == 4;
    case Value::kIp6:
      return v.size() == 16;
    case Value::kPort:
      return v.size() == 2;
    case Value::kText:
      if (v.empty() || v.size() > kMaxTextValue) return false;
      // A slash would split the name into two pieces in text form, and a zero byte would cut it
      // short in C string calls.
      for (auto c : v)
        if (c == '/' || c == 0) return false;
      return true;
    case Value::kPeer:
      return PeerId::FromMultihash(v).has_value();
  }
  return false;
}

std::optional<Bytes> ValueFromText(Value kind, std::string_view text) {
  Bytes out;
  switch (kind) {
    case Value::kNone:
      return out;
    case Value::kIp4: {
      out.resize(4);
      // inet_pton needs a terminated string, which a string_view does not promise.
      std::string s(text);
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
      return out;
    }
    case Value::kIp6: {
      out.resize(16);
      std::string s(text);
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
      return out;
    }
    case Value::kPort: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The end check refuses trailing characters, so "80x" fails although from_chars reads 80
      // from it.
      if (ec != std::errc() || end != text.data() + text.size() || port > 65535 || text.empty())
        return std::nullopt;
      // Big-endian: 4001 is 0x0FA1 and becomes the bytes 0F A1.
      return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Value::kText:
      out.assign(text.begin(), text.end());
      if (!ValidValue(kind, out)) return std::nullopt;
      return out;
    case Value::kPeer: {
      auto id = PeerId::Parse(text);
      if (!id) return std::nullopt;
      return id->bytes();
    }
  }
  return std::nullopt;
}

// Expects a value that already passed ValidValue: the port case reads two bytes and the peer case
// dereferences the parsed ID unchecked.
std::string ValueToText(Value kind, const Bytes& v) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (kind) {
    case Value::kNone:
      return {};
    case Value::kIp4:
      inet_ntop(AF_INET, v.data(), buf, sizeof buf);
      return buf;
    case Value::kIp6:
      inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    case Value::kPort:
      return std::to_string(v[0] << 8 | v[1]);
    case Value::kText:
      return AsString(v);
    case Value::kPeer:
      return PeerId::FromMultihash(v)->ToString();
  }
  return {};
}

}  // namespace

// Takes one part per round from the front of the input until nothing is left. Empty input gives an
// empty address, whereas Parse refuses empty text.
std::optional<Multiaddr> Multiaddr::FromBytes(ByteView in) {
  if (in.size() > kMaxMultiaddrBytes) return std::nullopt;
  Multiaddr m;
  while (!in.empty()) {
    if (m.parts_.size() == kMaxMultiaddrParts) return std::nullopt;
    std::uint64_t code;
    if (!ReadUvarint(in, code)) return std::nullopt;
    const Protocol* p = ByCode(code);
    if (!p) return std::nullopt;
    std::size_t len = 0;
    switch (p->value) {
      case Value::kNone:
        len = 0;
        break;
      case Value::kIp4:
        len = 4;
        break;
      case Value::kIp6:
        len = 16;
        break;
      case Value::kPort:
        len = 2;
        break;
      case Value::kText:
      case Value::kPeer: {
        std::uint64_t n;
        if (!ReadUvarint(in, n)) return std::nullopt;
        // Compared while still 64 bits wide, before the length is narrowed to size_t.
        if (n > in.size()) return std::nullopt;
        len = n;
        break;
      }
    }
    // Covers the fixed sizes too: an ip4 code followed by three bytes is refused here, before
    // first() could run past the end.
    if (len > in.size()) return std::nullopt;
    ByteView value = in.first(len);
    if (!ValidValue(p->value, value)) return std::nullopt;
    m.parts_.push_back({code, Bytes(value.begin(), value.end())});
    in = in.subspan(len);
  }
  return m;
}

std::optional<Multiaddr> Multiaddr::Parse(std::string_view text) {
  // Text spells a binary byte as at most a few characters; anything longer is refused.
  if (text.empty() || text[0] != '/' || text.size() > 4 * kMaxMultiaddrBytes) return std::nullopt;
  Multiaddr m;
  std::size_t pos = 1;
  // Returns the piece up to the next slash and moves pos past that slash. After the last piece pos
  // is text.size() + 1, so a further call gives nullopt: "/tcp" fails for lack of a value.
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  // One trailing slash is tolerated, since pos then equals the text size and the loop ends. An
  // empty name in the middle, as in "//", is refused.
  while (pos < text.size()) {
    auto name = next();
    if (!name || name->empty()) return std::nullopt;
    const Protocol* p = ByName(*name);
    if (!p) return std::nullopt;
    Bytes value;
    if (p->value != Value::kNone) {
      auto valueText = next();
      if (!valueText) return std::nullopt;
      auto v = ValueFromText(p->value, *valueText);
      if (!v) return std::nullopt;
      value = std::move(*v);
    }
    if (m.parts_.size() == kMaxMultiaddrParts) return std::nullopt;
    m.parts_.push_back({p->code, std::move(value)});
  }
  // A lone "/" yields no parts and is refused here. The binary size is measured again because the
  // text limit above is only a rough bound.
  if (m.parts_.empty() || m.ToBytes().size() > kMaxMultiaddrBytes) return std::nullopt;
  return m;
}

Multiaddr Multiaddr::Tcp(std::string_view ip, std::uint16_t port) {
  // A colon occurs in IPv6 literals but not in IPv4 ones, so it picks the protocol.
  bool v6 = ip.find(':') != std::string_view::npos;
  auto m =
      Parse(std::string(v6 ? "/ip6/" : "/ip4/") + std::string(ip) + "/tcp/" + std::to_string(port));
  if (!m) throw P2PError("not an IP address: " + std::string(ip));
  return *m;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& part : parts_) {
    AppendUvarint(out, part.code);
    // The length prefix must be written for the same kinds for which FromBytes reads one, or the
    // bytes would not decode again.
    const Protocol* p = ByCode(part.code);
    if (p && (p->value == Value::kText || p->value == Value::kPeer))
      AppendUvarint(out, part.value.size());
    Append(out, part.value);
  }
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& part : parts_) {
    // Not null: parts come from FromBytes and Parse, which look the code up, or from WithPeer,
    // whose code is in the table.
    const Protocol* p = ByCode(part.code);
    out += '/';
    out += p->name;
    if (p->value != Value::kNone) {
      out += '/';
      out += ValueToText(p->value, part.value);
    }
  }
  return out;
}

// Looks at the last part only, so a peer ID in the middle of an address, such as a relay's, is not
// reported.
std::optional<PeerId> Multiaddr::Peer() const {
  if (parts_.empty() || parts_.back().code != proto::kP2p) return std::nullopt;
  return PeerId::FromMultihash(parts_.back().value);
}

Multiaddr Multiaddr::WithoutPeer() const {
  Multiaddr m = *this;
  if (!m.parts_.empty() && m.parts_.back().code == proto::kP2p) m.parts_.pop_back();
  return m;
}

Multiaddr Multiaddr::WithPeer(const PeerId& id) const {
  // Any trailing peer ID is dropped first, so the new one replaces it instead of following it.
  Multiaddr m = WithoutPeer();
  m.parts_.push_back({proto::kP2p, id.bytes()});
  return m;
}

std::optional<TcpTarget> Multiaddr::Tcp() const {
  std::size_t n = parts_.size();
  if (n >= 3 && parts_[2].code == proto::kP2p) n = 3;
  if (n < 2 || n > 3 || parts_[1].code != proto::kTcp) return std::nullopt;
  if (n == 3 && parts_[2].code != proto::kP2p) return std::nullopt;
  // Refuses whatever follows the peer ID: /ip4/…/tcp/…/p2p/…/p2p-circuit has four parts while n is
  // 3, and is no plain TCP address.
  if (parts_.size() != n) return std::nullopt;
  const auto& host = parts_[0];
  TcpTarget t;
  t.port = static_cast<std::uint16_t>(parts_[1].value[0] << 8 | parts_[1].value[1]);
  switch (host.code) {
    case proto::kIp4:
      t.host = ValueToText(Value::kIp4, host.value);
      break;
    case proto::kIp6:
      t.host = ValueToText(Value::kIp6, host.value);
      break;
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
      t.host = AsString(host.value);
      t.isName = true;
      break;
    default:
      return std::nullopt;
  }
  return t;
}

// Judges by the first part alone. DNS names give false, as nothing is resolved here.
bool Multiaddr::IsLoopbackOrPrivate() const {
  if (parts_.empty()) return false;
  const Bytes& v = parts_[0].value;
  if (parts_[0].code == proto::kIp4) {
    // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match and 172.32
    // does not. 169.254 is the link-local range.
    return v[0] == 127 || v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) ||
           (v[0] == 192 && v[1] == 168) || (v[0] == 169 && v[1] == 254);
  }
  if (parts_[0].code == proto::kIp6) {
    bool loopback = v[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && v[i] == 0;
    // Matches ::1, the unique local range fc00::/7 and the link-local range fe80::/10.
    return loopback || (v[0] & 0xfe) == 0xfc || (v[0] == 0xfe && (v[1] & 0xc0) == 0x80);
  }
  return false;
}

}  // namespace velto::p2p
