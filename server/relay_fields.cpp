/*
 * Lists the envelope types that pass between users and builds the reduced copy a recipient gets.
 * The copy starts empty, takes the type and sender of the original and the recipient from the
 * argument, then the fields of one branch. Types without a branch carry nothing more.
 */
#include "server/relay_fields.hpp"

#include "protocol/envelope_types.hpp"

namespace velto::server {

namespace types = protocol::types;

bool IsRelayedType(std::string_view t) {
  return t == types::kMsg || t == types::kTyping || t == types::kCallOffer ||
         t == types::kCallAnswer || t == types::kIceCandidate || t == types::kCallEnd ||
         t == types::kCallReject || t == types::kKeyRequest || t == types::kPresence;
}

protocol::VuruzMessage RelayedCopy(const protocol::VuruzMessage& m, const std::string& recipient) {
  protocol::VuruzMessage out;
  out.Type = m.Type;
  out.Sender = m.Sender;
  out.Recipient = recipient;
  const std::string& t = m.Type;
  if (t == types::kMsg) {
    out.Body = m.Body;
  } else if (t == types::kCallOffer || t == types::kCallAnswer) {
    out.SDP = m.SDP;
  } else if (t == types::kIceCandidate) {
    out.Candidate = m.Candidate;
  } else if (t == types::kPresence) {
    out.Status = m.Status;
    out.PublicKey = m.PublicKey;
    out.KeyFingerprint = m.KeyFingerprint;
  }
  return out;
}

// Friend requests and accepts pass here but not in IsRelayedType, while typing is the reverse, so
// neither test implies the other.
bool IsStorableRequest(std::string_view t) {
  return t == types::kMsg || t == types::kFriendRequest || t == types::kFriendAccept ||
         t == types::kConvoCreate;
}

}  // namespace velto::server
