/*
 * Decides what becomes of bytes arriving from the mesh: a verdict may carry a message to hand on,
 * a reply to send back, both, or neither when the input is dropped. check() chooses between the
 * sealed frames and the older JSON envelopes. Both paths look up the claimed sender's key before
 * opening anything, and consult the replay record only for what has opened, so forged input cannot
 * use up a genuine id. The replay record serves both paths, and one lock guards the sets that keep
 * the log short.
 */
#include "core/mesh_gate.hpp"

#include <algorithm>
#include <cctype>

#include "common/log.hpp"
#include "core/mesh_frame.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "protocol/envelope_types.hpp"

namespace velto::app {

namespace types = protocol::types;

namespace {

// In the older protocol the type is read before anything proves the sender, so the set of logged
// types needs a limit; beyond it, new types are still dropped, but silently.
constexpr std::size_t kLoggedTypesCap = 64;
// A nonce in hexadecimal: what tells one sealed field from another on the first protocol.
constexpr std::size_t kNonceHex = e2ee::kNonceBytes * 2;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// For text chosen by the other side: at most 32 bytes, with control characters replaced, so "a\nb"
// is logged as "a?b" and cannot start a log line of its own.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 32))
    out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

}  // namespace

bool IsMeshType(std::string_view t) {
  return t == types::kMsg || t == types::kTyping || t == types::kCallOffer ||
         t == types::kCallAnswer || t == types::kCallRestart || t == types::kIceCandidate ||
         t == types::kCallEnd || t == types::kCallReject;
}

MeshGate::MeshGate(Links links, std::chrono::milliseconds window)
    : links_(std::move(links)), replay_(window) {}

// Logs a reason the first time only, so a peer that keeps sending bad frames does not flood the
// log.
void MeshGate::drop(const char* reason) {
  std::lock_guard<std::mutex> lock(logMu_);
  if (loggedReasons_.insert(reason).second) Logf("[P2P] Dropped a mesh frame: %s", reason);
}

bool MeshGate::allowedType(const std::string& type) {
  if (IsMeshType(type)) return true;
  std::lock_guard<std::mutex> lock(logMu_);
  if (loggedTypes_.size() < kLoggedTypesCap && loggedTypes_.insert(type).second)
    Logf("[P2P] Dropped a \"%s\" from the mesh: only peer-to-peer types come that way",
         printable(type).c_str());
  return false;
}

MeshGate::Verdict MeshGate::check(const MeshInbound& in) {
  return in.legacy ? checkLegacy(in) : checkFrame(in);
}

MeshGate::Verdict MeshGate::checkFrame(const MeshInbound& in) {
  const std::string sender = MeshFrameSender(in.bytes);
  // drop() returns nothing, so the comma runs it for its log line and then yields the empty
  // verdict; the other refusals do the same.
  if (sender.empty()) return drop("not a sealed frame"), Verdict{};
  auto key = links_.contactKey(sender);
  auto own = links_.ownKeys();
  if (!key || !own || !links_.isContact(sender))
    return drop("the named sender is no contact with a key"), Verdict{};
  // Without a card from the contact there is no pinned node and the frame is refused, so a card
  // must have been accepted before sealed frames can pass.
  const std::string pinned = links_.pinnedPeerId(sender);
  if (pinned.empty() || pinned != in.fromPeerId)
    return drop("not sent from the sender's pinned mesh node"), Verdict{};
  auto opened = OpenMeshFrame(in.bytes, *key, own->Private);
  if (!opened) return drop("does not open with the sender's key"), Verdict{};
  const std::string me = links_.username();
  const MeshHeader& h = opened->header;
  // Opening proves only that one of the pair sealed it. Our own frame sent back with the contact
  // named outside would open too, but its sealed sender would be us.
  if (!sameName(h.sender, sender) || me.empty() || !sameName(h.recipient, me))
    return drop("sealed sender or recipient do not match"), Verdict{};
  if (!allowedType(h.type)) return {};
  const std::int64_t now = links_.nowMs();
  // Comes after all the other checks, so a frame refused above does not touch the replay record.
  if (!replay_.accept(sender, MeshIdText(h.id), h.timeMs, now)) {
    // A message already taken, again from the contact's own node: their acknowledgement was
    // lost, or they retried. It is acknowledged again, never handed on twice.
    if (h.type == types::kMsg && replay_.holds(sender, MeshIdText(h.id))) {
      // Has a reply but no message, so the caller has nothing to hand on a second time.
      Verdict again;
      again.reply = SealMeshAck(me, sender, h.id, now, *key, own->Private);
      return again;
    }
    return drop("replayed, or its time is outside the window"), Verdict{};
  }
  Verdict verdict;
  // The sealed names matched without regard to case; from here on the message carries the spelling
  // used for the key and pin lookups, and this user's own.
  opened->message.Sender = sender;
  opened->message.Recipient = me;
  // A chat message's frame id is its own id: the same message by the Vuruz is stored once.
  if (h.type == types::kMsg) opened->message.ID = MeshIdText(h.id);
  // Moves the message only; h refers to the header beside it, which the reply still needs.
  verdict.message = std::move(opened->message);
  verdict.reply = SealMeshAck(me, sender, h.id, now, *key, own->Private);
  return verdict;
}

MeshGate::Verdict MeshGate::checkLegacy(const MeshInbound& in) {
  auto decoded = protocol::DecodeJson(in.bytes);
  if (!decoded.message) return drop("not an envelope"), Verdict{};
  protocol::VuruzMessage& m = *decoded.message;
  // Other types are turned away before any key is looked up.
  if (!allowedType(m.Type)) return {};
  if (m.Sender.empty()) return drop("no sender"), Verdict{};
  // A contact whose card we hold speaks the sealed frames: the first protocol in their name is
  // someone else.
  if (!links_.pinnedPeerId(m.Sender).empty())
    return drop("first protocol in the name of a contact with a mesh card"), Verdict{};
  auto key = links_.contactKey(m.Sender);
  auto own = links_.ownKeys();
  const std::string me = links_.username();
  if (!key || !own || me.empty() || !sameName(m.Recipient, me) || !links_.isContact(m.Sender))
    return drop("first protocol: unknown sender or not for this user"), Verdict{};
  // Each non-empty field must pass by itself, and one that fails drops the whole envelope. The
  // flag records that at least one field was there to prove the sender.
  bool sealed = false;
  const std::int64_t now = links_.nowMs();
  for (std::string* field : {&m.Body, &m.SDP, &m.Candidate}) {
    if (field->empty()) continue;
    // The length check makes sure that all 48 digits of the nonce (24 bytes) are there to be cut
    // out below.
    if (!e2ee::IsSealedText(*field) || field->size() < e2ee::kSealedPrefix.size() + kNonceHex)
      return drop("first protocol: a field in the clear"), Verdict{};
    // Its nonce stands in for an id: the same sealed field twice is a replay.
    std::string nonce = field->substr(e2ee::kSealedPrefix.size(), kNonceHex);
    // Either case of the digits opens: one spelling each.
    for (char& c : nonce) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (links_.sealedHere && links_.sealedHere(nonce))
      return drop("first protocol: the user's own field sent back"), Verdict{};
    std::string opened = e2ee::OpenSealedText(*field, *key, own->Private);
    // Opening comes first, so a forged field that borrows a nonce fails before that nonce is
    // recorded, and the genuine one still passes. This protocol brings no sealed time, so the
    // current time stands for both arguments.
    if (opened.empty() || !replay_.accept(m.Sender, nonce, now, now))
      return drop("first protocol: does not open, or replayed"), Verdict{};
    *field = std::move(opened);
    sealed = true;
  }
  // An envelope with all three fields empty has nothing that opened with the sender's key, so its
  // sender remains a mere claim.
  if (!sealed) return drop("first protocol: nothing sealed"), Verdict{};
  Verdict verdict;
  // No reply is set: this path returns no acknowledgement.
  verdict.message = std::move(m);
  return verdict;
}

}  // namespace velto::app
