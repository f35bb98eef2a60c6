#include "mesh/dns_message.hpp"

namespace velto::p2p {
namespace {

constexpr std::size_t kMaxName = 255;
constexpr int kMaxPointerJumps = 32;
// Packets larger than a jumbo frame are not mDNS; the count guards what one packet may make.
constexpr std::size_t kMaxRecords = 256;

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

void PutName(Bytes& out, const std::string& name) {
  if (name.size() > kMaxName) throw P2PError("dns: name too long");
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t dot = name.find('.', pos);
    if (dot == std::string::npos) dot = name.size();
    std::size_t len = dot - pos;
    if (len == 0 || len > 63) throw P2PError("dns: bad label in " + name);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + pos, name.begin() + dot);
    pos = dot + 1;
  }
  out.push_back(0);
}

void PutRecord(Bytes& out, const DnsRecord& r) {
  PutName(out, r.name);
  Put16(out, r.type);
  Put16(out, kDnsClassIn);
  Put32(out, r.ttl);
  Bytes rdata;
  switch (r.type) {
    case dns_type::kPtr:
      PutName(rdata, r.target);
      break;
    case dns_type::kTxt:
      for (const auto& s : r.txt) {
        if (s.size() > 255) throw P2PError("dns: TXT string too long");
        rdata.push_back(static_cast<std::uint8_t>(s.size()));
        rdata.insert(rdata.end(), s.begin(), s.end());
      }
      if (r.txt.empty()) rdata.push_back(0);
      break;
    case dns_type::kSrv:
      Put16(rdata, 0);  // priority
      Put16(rdata, 0);  // weight
      Put16(rdata, r.port);
      PutName(rdata, r.target);
      break;
    default:
      rdata = r.address;
      break;
  }
  Put16(out, static_cast<std::uint16_t>(rdata.size()));
  Append(out, rdata);
}

class Reader {
 public:
  explicit Reader(ByteView packet) : packet_(packet) {}
  bool U16(std::uint16_t& v) {
    if (pos_ + 2 > packet_.size()) return false;
    v = static_cast<std::uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint16_t hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  // Reads the name at the current position (advancing past it) with pointers anywhere before.
  bool Name(std::string& name) { return NameAt(pos_, name, true); }
  bool NameAt(std::size_t& at, std::string& name, bool advance) {
    name.clear();
    std::size_t p = at;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (p >= packet_.size()) return false;
      std::uint8_t len = packet_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= packet_.size() || ++jumps > kMaxPointerJumps) return false;
        std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | packet_[p + 1];
        if (!jumped && advance) at = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if (len & 0xc0) return false;
      if (len == 0) {
        if (!jumped && advance) at = p + 1;
        return true;
      }
      if (p + 1 + len > packet_.size()) return false;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&packet_[p + 1]), len);
      if (name.size() > kMaxName) return false;
      p += 1 + len;
    }
  }
  bool Record(DnsRecord& r) {
    std::uint16_t cls, rdlen;
    if (!Name(r.name) || !U16(r.type) || !U16(cls) || !U32(r.ttl) || !U16(rdlen)) return false;
    if (pos_ + rdlen > packet_.size()) return false;
    std::size_t end = pos_ + rdlen;
    std::size_t at = pos_;
    switch (r.type) {
      case dns_type::kPtr:
        if (!NameAt(at, r.target, true) || at > end) return false;
        break;
      case dns_type::kTxt:
        while (at < end) {
          std::uint8_t len = packet_[at];
          if (at + 1 + len > end) return false;
          if (len) r.txt.emplace_back(reinterpret_cast<const char*>(&packet_[at + 1]), len);
          at += 1 + len;
        }
        break;
      case dns_type::kSrv: {
        if (rdlen < 7) return false;
        r.port = static_cast<std::uint16_t>(packet_[at + 4] << 8 | packet_[at + 5]);
        at += 6;
        if (!NameAt(at, r.target, true) || at > end) return false;
        break;
      }
      case dns_type::kA:
      case dns_type::kAaaa:
        if (rdlen != (r.type == dns_type::kA ? 4 : 16)) return false;
        r.address.assign(packet_.begin() + pos_, packet_.begin() + end);
        break;
      default:
        break;
    }
    pos_ = end;
    return true;
  }

 private:
  ByteView packet_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes DnsMessage::Encode() const {
  Bytes out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, static_cast<std::uint16_t>(questions.size()));
  Put16(out, static_cast<std::uint16_t>(answers.size()));
  Put16(out, 0);
  Put16(out, static_cast<std::uint16_t>(additionals.size()));
  for (const auto& q : questions) {
    PutName(out, q.name);
    Put16(out, q.type);
    Put16(out, kDnsClassIn);
  }
  for (const auto& r : answers) PutRecord(out, r);
  for (const auto& r : additionals) PutRecord(out, r);
  return out;
}

std::optional<DnsMessage> DnsMessage::Decode(ByteView packet) {
  Reader r(packet);
  DnsMessage m;
  std::uint16_t qd, an, ns, ar;
  if (!r.U16(m.id) || !r.U16(m.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
    return std::nullopt;
  if (static_cast<std::size_t>(qd) + an + ns + ar > kMaxRecords) return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    DnsQuestion q;
    std::uint16_t cls;
    if (!r.Name(q.name) || !r.U16(q.type) || !r.U16(cls)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  for (int i = 0; i < an + ns + ar; ++i) {
    DnsRecord rec;
    if (!r.Record(rec)) return std::nullopt;
    if (i < an)
      m.answers.push_back(std::move(rec));
    else if (i >= an + ns)
      m.additionals.push_back(std::move(rec));
  }
  return m;
}

}  // namespace velto::p2p
