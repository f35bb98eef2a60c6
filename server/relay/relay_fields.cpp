/*
 * Decides which envelope types pass between users and builds the envelope the recipient gets. Both
 * RelayedCopy overloads run one template that starts from an empty message and fills in fields by
 * type; they differ in whether the function they pass copies a field or moves it. Types without a
 * branch, such as typing or call end, carry just type, sender and recipient.
 */
#include "server/relay/relay_fields.hpp"

#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"

namespace velto::server {

namespace types = protocol::types;

bool IsRelayedType(std::string_view t) {
  return t == types::kMsg || t == types::kTyping || t == types::kCallOffer ||
         t == types::kCallAnswer || t == types::kCallRestart || t == types::kIceCandidate ||
         t == types::kCallEnd || t == types::kCallReject || t == types::kKeyRequest ||
         t == types::kPresence || t == types::kMeshCard;
}

namespace {

// `take` copies or moves a field, as the caller allows.
template <class Message, class Take>
protocol::VuruzMessage relayed(Message& m, const std::string& recipient, Take take) {
  protocol::VuruzMessage out;
  // Copied even for the moving overload: t below refers to m.Type and is still compared after
  // this.
  out.Type = m.Type;
  out.Sender = m.Sender;
  out.Recipient = recipient;
  const std::string& t = m.Type;
  if (t == types::kMsg || t == types::kMeshCard) {
    out.Body = take(m.Body);
    // Anything but a well-formed id is left behind: the recipient keys its rows by it.
    if (t == types::kMsg && protocol::IsMessageId(m.ID)) out.ID = take(m.ID);
  } else if (t == types::kCallOffer || t == types::kCallAnswer || t == types::kCallRestart) {
    out.SDP = take(m.SDP);
  } else if (t == types::kIceCandidate) {
    out.Candidate = take(m.Candidate);
  } else if (t == types::kPresence) {
    out.Status = take(m.Status);
    out.PublicKey = take(m.PublicKey);
    out.KeyFingerprint = take(m.KeyFingerprint);
  }
  return out;
}

}  // namespace

protocol::VuruzMessage RelayedCopy(const protocol::VuruzMessage& m, const std::string& recipient) {
  return relayed(m, recipient, [](const auto& field) { return field; });
}

protocol::VuruzMessage RelayedCopy(protocol::VuruzMessage&& m, const std::string& recipient) {
  // The parameter is a non-const reference because std::move on a const field would copy it.
  return relayed(m, recipient, [](auto& field) { return std::move(field); });
}

bool IsStorableRequest(std::string_view t) {
  return t == types::kMsg || t == types::kFriendRequest || t == types::kFriendAccept ||
         t == types::kConvoCreate;
}

}  // namespace velto::server
