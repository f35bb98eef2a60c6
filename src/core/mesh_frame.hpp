#pragma once
// The payload of one mesh frame and of its acknowledgement.
//
// A frame is the version byte, the sender's name (so the receiver knows which pinned key opens
// it) and one NaCl box to the recipient. Everything that means anything is inside the box: the
// kind (message or acknowledgement), type, sender, recipient, a random id, the time in
// milliseconds, and the three content fields in the clear. Since the box key is shared by the
// pair, the sealed sender and recipient are what tell a frame from its own reflection.
//
//   frame   = 0x02 | u8 name length | sender name | nonce (24) | box(inner)
//   reply   = 0x02 | nonce (24) | box(inner)
//   inner   = kind (1 byte) | field* ; field = u32 big-endian length | bytes
//   message fields: type, sender, recipient, id (16), time (8, big-endian ms), body, sdp,
//   candidate
//   ack fields: sender, recipient, id, time
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/e2ee/e2ee.hpp"
#include "protocol/frame_limit.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::app {

// Everything a Vuruz frame carries fits, with room for the box and the header.
inline constexpr std::size_t kMeshFrameLimit = protocol::kMaxFrameBytes + 4096;
inline constexpr std::size_t kMeshReplyLimit = 4096;
inline constexpr std::uint8_t kMeshFrameVersion = 2;

using MeshId = std::array<std::uint8_t, 16>;

MeshId NewMeshId();
std::string MeshIdText(const MeshId& id);
// The id of the frame that carries m: a chat message's own id when it has one, else a fresh one.
MeshId MeshIdFor(const protocol::VuruzMessage& m);

struct MeshHeader {
  std::string type;
  std::string sender;
  std::string recipient;
  MeshId id{};
  std::int64_t timeMs = 0;
};

// One opened message frame: its header and the envelope it carries (content in the clear).
struct MeshOpened {
  MeshHeader header;
  protocol::VuruzMessage message;
};

// The sealed frame for m (type, sender, recipient and the three content fields in the clear);
// empty when it cannot be sealed or would exceed kMeshFrameLimit.
std::string SealMeshFrame(const protocol::VuruzMessage& m, const MeshId& id, std::int64_t timeMs,
                          const e2ee::Key& recipientPublic, const e2ee::Key& ownPrivate);

// The sender named outside the box, empty when the frame is not one of ours.
std::string MeshFrameSender(std::string_view frame);

// Opens a message frame with the named sender's key; absent when anything does not fit.
std::optional<MeshOpened> OpenMeshFrame(std::string_view frame, const e2ee::Key& senderPublic,
                                        const e2ee::Key& ownPrivate);

// The acknowledgement `sender` (the recipient of the frame) returns for id.
std::string SealMeshAck(const std::string& sender, const std::string& recipient, const MeshId& id,
                        std::int64_t timeMs, const e2ee::Key& peerPublic,
                        const e2ee::Key& ownPrivate);

// True when reply is an acknowledgement of id from `from` to `me`, sealed between the two.
bool IsMeshAck(std::string_view reply, const std::string& from, const std::string& me,
               const MeshId& id, const e2ee::Key& fromPublic, const e2ee::Key& ownPrivate);

}  // namespace velto::app
