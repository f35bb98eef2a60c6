#include "scenario_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::testing {

using protocol::VuruzMessage;

VuruzMessage MakeEnvelope(const std::string& type, const std::string& sender,
                          const std::string& recipient, const std::string& body) {
  VuruzMessage m;
  m.Type = type;
  m.Sender = sender;
  m.Recipient = recipient;
  m.Body = body;
  return m;
}

VuruzMessage PresenceAnnouncement(const std::string& name, const e2ee::KeyPair& key) {
  VuruzMessage p = MakeEnvelope("presence", name);
  p.Status = "Online";
  p.PublicKey.assign(key.Public.begin(), key.Public.end());
  p.KeyFingerprint = e2ee::Fingerprint(key.Public);
  return p;
}

void BefriendOver(const std::string& a, WsTestClient& ca, const std::string& b, WsTestClient& cb) {
  ca.Send(MakeEnvelope("friend_request", a, b));
  // On one node a request sent after b's sign-in result comes on its own; one that meets b's
  // sign-in on another node may come in b's snapshot of pending requests instead.
  ASSERT_TRUE(cb.Expect([&](const VuruzMessage& m) {
    if (m.Type == "friend_request") return m.Sender == a;
    return m.Type == "pending_requests" && m.Results &&
           std::find(m.Results->begin(), m.Results->end(), a) != m.Results->end();
  }));
  cb.Send(MakeEnvelope("friend_accept", a));
  ASSERT_TRUE(ca.Expect("friend_accepted"));
  // Each side's "presence" of the other follows the accept.
  ASSERT_TRUE(
      ca.Expect([&](const VuruzMessage& m) { return m.Type == "presence" && m.Sender == b; }));
  ASSERT_TRUE(
      cb.Expect([&](const VuruzMessage& m) { return m.Type == "presence" && m.Sender == a; }));
  ca.ClearInbox();
  cb.ClearInbox();
}

void AcknowledgeMessage(WsTestClient& c, const std::string& me, const std::string& id) {
  protocol::VuruzMessage ack = MakeEnvelope("msg_ack", me);
  ack.ID = id;
  c.Send(ack);
}

}  // namespace velto::testing
