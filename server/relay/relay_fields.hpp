#pragma once
// What a relayed envelope may carry: a fresh envelope with only the fields its type is for, so
// that nothing a sender slips into other fields (a forged key, a turn_config, a status) reaches
// the recipient.
#include <string>
#include <string_view>

#include "protocol/vuruz_message.hpp"

namespace velto::server {

// Whether the server relays envelopes of this type from one user to another.
bool IsRelayedType(std::string_view type);
// The envelope as the recipient gets it: type, sender and recipient, plus the fields the type
// allows ("msg": body and a well-formed id; "mesh_card": body; call offers and answers: sdp;
// candidates: candidate; key replies: status, public_key and key_fingerprint).
protocol::VuruzMessage RelayedCopy(const protocol::VuruzMessage& m, const std::string& recipient);
// The same, taking the allowed fields out of `m` instead of copying them (its type and sender
// stay).
protocol::VuruzMessage RelayedCopy(protocol::VuruzMessage&& m, const std::string& recipient);
// Envelopes whose loss the sender would not notice: refusing one is always answered.
bool IsStorableRequest(std::string_view type);

}  // namespace velto::server
