#pragma once
// Steps that single-node and cluster scenarios share, independent of how their servers run.
#include <string>

#include "crypto/e2ee/e2ee.hpp"
#include "protocol/vuruz_message.hpp"
#include "ws_test_client.hpp"

namespace velto::testing {

protocol::VuruzMessage MakeEnvelope(const std::string& type, const std::string& sender,
                                    const std::string& recipient = {},
                                    const std::string& body = {});
// The presence announcement with the user's key that follows every sign-in.
protocol::VuruzMessage PresenceAnnouncement(const std::string& name, const e2ee::KeyPair& key);
// Friend request from a, accepted by b, each side then seeing the other's presence; both inboxes
// are cleared afterwards.
void BefriendOver(const std::string& a, WsTestClient& ca, const std::string& b, WsTestClient& cb);
// The "msg_ack" a client that signed in with acks sends once it has stored message `id`.
void AcknowledgeMessage(WsTestClient& c, const std::string& me, const std::string& id);

}  // namespace velto::testing
