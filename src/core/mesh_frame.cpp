/*
 * Builds and opens the bytes of mesh messages and their acknowledgements, keeping nothing between
 * calls. Outbound, length-prefixed fields form an inner record, which is boxed for the peer and
 * put behind a short clear prefix. Inbound, the name in that prefix lets the caller choose a key;
 * then the box is opened and the fields are read in exactly the order they were written.
 * OpenMeshFrame returns the sealed names without comparing them, so its caller must do that, while
 * IsMeshAck compares them itself.
 */
#include "core/mesh_frame.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/e2ee/hex.hpp"
#include "crypto/e2ee/sodium_ready.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"

namespace velto::app {

namespace {

// The kind is the first byte inside the box, so a message cannot be taken for an acknowledgement,
// or the reverse, although both are sealed with the same pair of keys.
constexpr std::uint8_t kKindMessage = 1;
constexpr std::uint8_t kKindAck = 2;
// The size of a box around empty text: anything shorter cannot be one.
constexpr std::size_t kBoxOverhead = e2ee::kNonceBytes + e2ee::kMacBytes;

// The length goes first, high byte first: a field of 300 bytes starts with 00 00 01 2c. This lets
// fields hold any bytes, with no separator to escape.
void putField(std::string& out, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  out.append(field);
}

// Fills from the last byte backwards, so 1000 becomes six zero bytes, then 03 e8. The cast to
// unsigned lets a negative time survive the round trip through timeOf.
std::string timeBytes(std::int64_t timeMs) {
  std::string out(8, '\0');
  auto v = static_cast<std::uint64_t>(timeMs);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = char(v & 0xff);
  return out;
}

// Expects eight bytes; with more, the first ones would be shifted out, which is why OpenMeshFrame
// checks the field's size beforehand.
std::int64_t timeOf(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

std::string_view idView(const MeshId& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

// Reads the fields of an inner record; every length is checked against what is left.
class FieldReader {
 public:
  explicit FieldReader(std::string_view in) : in_(in) {}
  // Absent means the record is cut short, while a present but empty field is valid, such as the
  // SDP of a chat message. The views point into the caller's record and must not outlive it.
  std::optional<std::string_view> next() {
    if (in_.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in_[i]);
    in_.remove_prefix(4);
    // Compares the length with what is left instead of adding it to a position, so a huge length
    // cannot overflow.
    if (n > in_.size()) return std::nullopt;
    std::string_view field = in_.substr(0, n);
    in_.remove_prefix(n);
    return field;
  }
  // Readers require this after the last field, so a record with extra bytes at its end is refused.
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::string seal(std::string_view prefix, const std::string& inner, const e2ee::Key& peerPublic,
                 const e2ee::Key& ownPrivate) {
  auto sealed =
      e2ee::Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()),
                    peerPublic, ownPrivate);
  // On failure the result is empty, never a bare prefix, so callers can test for emptiness alone.
  if (!sealed.error.empty()) return {};
  std::string out(prefix);
  out.append(reinterpret_cast<const char*>(sealed.bytes.data()), sealed.bytes.size());
  return out;
}

std::optional<std::string> open(std::string_view box, const e2ee::Key& peerPublic,
                                const e2ee::Key& ownPrivate) {
  if (box.size() < kBoxOverhead) return std::nullopt;
  auto opened =
      e2ee::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(box.data()), box.size()),
                    peerPublic, ownPrivate);
  if (!opened.error.empty()) return std::nullopt;
  return std::string(opened.bytes.begin(), opened.bytes.end());
}

bool readId(std::string_view field, MeshId& id) {
  if (field.size() != id.size()) return false;
  std::copy(field.begin(), field.end(), id.begin());
  return true;
}

}  // namespace

MeshId NewMeshId() {
  MeshId id{};
  if (e2ee::SodiumReady()) randombytes_buf(id.data(), id.size());
  return id;
}

std::string MeshIdText(const MeshId& id) {
  return e2ee::HexEncode(id);
}

// Keeping a chat message's own id means that a retry carries the same id, by which the receiver
// knows it and acknowledges it again. The id is 16 bytes, so 32 hexadecimal digits; whatever does
// not fit gets a random one.
MeshId MeshIdFor(const protocol::VuruzMessage& m) {
  if (m.Type != protocol::types::kMsg || !protocol::IsMessageId(m.ID)) return NewMeshId();
  auto bytes = e2ee::HexDecode(m.ID);
  MeshId id{};
  if (!bytes || bytes->size() != id.size()) return NewMeshId();
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string SealMeshFrame(const protocol::VuruzMessage& m, const MeshId& id, std::int64_t timeMs,
                          const e2ee::Key& recipientPublic, const e2ee::Key& ownPrivate) {
  // The name's length travels in one byte, and MeshFrameSender refuses a length of zero.
  if (m.Sender.empty() || m.Sender.size() > 255) return {};
  // Refuses oversized content before it is copied and sealed; the check after sealing also counts
  // the names, the lengths and the box.
  const std::size_t content = m.Body.size() + m.SDP.size() + m.Candidate.size();
  if (content > kMeshFrameLimit) return {};
  std::string inner;
  // The 64 covers the fixed parts: 1 for the kind, 8 lengths of 4, 16 for the id and 8 for the
  // time make 57.
  inner.reserve(content + m.Type.size() + m.Sender.size() + m.Recipient.size() + 64);
  inner.push_back(char(kKindMessage));
  for (std::string_view field : {std::string_view(m.Type), std::string_view(m.Sender),
                                 std::string_view(m.Recipient), idView(id)})
    putField(inner, field);
  putField(inner, timeBytes(timeMs));
  for (const std::string* field : {&m.Body, &m.SDP, &m.Candidate}) putField(inner, *field);
  std::string prefix;
  prefix.push_back(char(kMeshFrameVersion));
  prefix.push_back(char(m.Sender.size()));
  prefix.append(m.Sender);
  std::string frame = seal(prefix, inner, recipientPublic, ownPrivate);
  if (frame.size() > kMeshFrameLimit) return {};
  return frame;
}

// Reads only the clear prefix, so the name is a claim until the box opens with that contact's key.
// The bytes 02 03 "bob" give "bob"; a name running past the end gives an empty result.
std::string MeshFrameSender(std::string_view frame) {
  if (frame.size() < 2 || static_cast<std::uint8_t>(frame[0]) != kMeshFrameVersion) return {};
  const std::size_t n = static_cast<unsigned char>(frame[1]);
  if (n == 0 || frame.size() < 2 + n) return {};
  return std::string(frame.substr(2, n));
}

std::optional<MeshOpened> OpenMeshFrame(std::string_view frame, const e2ee::Key& senderPublic,
                                        const e2ee::Key& ownPrivate) {
  const std::string outer = MeshFrameSender(frame);
  if (outer.empty() || frame.size() > kMeshFrameLimit) return std::nullopt;
  auto inner = open(frame.substr(2 + outer.size()), senderPublic, ownPrivate);
  if (!inner || inner->empty() || static_cast<std::uint8_t>((*inner)[0]) != kKindMessage)
    return std::nullopt;
  FieldReader in(std::string_view(*inner).substr(1));
  // In the order of SealMeshFrame: type, sender, recipient, id, time, then body, SDP and
  // candidate. Both sides must change together.
  std::optional<std::string_view> fields[8];
  for (auto& field : fields)
    if (!(field = in.next())) return std::nullopt;
  if (!in.done() || fields[4]->size() != 8) return std::nullopt;
  MeshOpened opened;
  if (!readId(*fields[3], opened.header.id)) return std::nullopt;
  opened.header.type = std::string(*fields[0]);
  opened.header.sender = std::string(*fields[1]);
  opened.header.recipient = std::string(*fields[2]);
  opened.header.timeMs = timeOf(*fields[4]);
  // The envelope's ID is not set here; MeshGate derives it from the header for chat messages.
  opened.message.Type = opened.header.type;
  opened.message.Sender = opened.header.sender;
  opened.message.Recipient = opened.header.recipient;
  opened.message.Body = std::string(*fields[5]);
  opened.message.SDP = std::string(*fields[6]);
  opened.message.Candidate = std::string(*fields[7]);
  return opened;
}

std::string SealMeshAck(const std::string& sender, const std::string& recipient, const MeshId& id,
                        std::int64_t timeMs, const e2ee::Key& peerPublic,
                        const e2ee::Key& ownPrivate) {
  std::string inner;
  inner.push_back(char(kKindAck));
  putField(inner, sender);
  putField(inner, recipient);
  putField(inner, idView(id));
  putField(inner, timeBytes(timeMs));
  // The prefix is the version alone: whoever sent the frame knows whose reply it awaits, so no
  // name is needed to choose the key.
  return seal(std::string(1, char(kMeshFrameVersion)), inner, peerPublic, ownPrivate);
}

bool IsMeshAck(std::string_view reply, const std::string& from, const std::string& me,
               const MeshId& id, const e2ee::Key& fromPublic, const e2ee::Key& ownPrivate) {
  if (reply.empty() || reply.size() > kMeshReplyLimit ||
      static_cast<std::uint8_t>(reply[0]) != kMeshFrameVersion)
    return false;
  auto inner = open(reply.substr(1), fromPublic, ownPrivate);
  if (!inner || inner->empty() || static_cast<std::uint8_t>((*inner)[0]) != kKindAck) return false;
  FieldReader in(std::string_view(*inner).substr(1));
  auto sender = in.next();
  auto recipient = in.next();
  auto acked = in.next();
  // Read so that done() can confirm the record's end; the id, not the time, ties the reply to the
  // frame.
  auto time = in.next();
  if (!sender || !recipient || !acked || !time || !in.done()) return false;
  // Names are compared exactly, case included. The order matters because the pair shares one box
  // key: our own acknowledgement sent back to us would open, but with the two names swapped.
  return *sender == from && *recipient == me && *acked == idView(id);
}

}  // namespace velto::app
