#include "core/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/log.hpp"
#include "core/mesh_gate.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "media/webrtc/offer_kind.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"
#include "store/conversations.hpp"

namespace velto::app {

namespace {
namespace types = protocol::types;

const char* const kHandshakingPlaceholder = "[Encrypted Message - Handshaking...]";
const char* const kKickedFallback =
    "You signed in on another computer, so this one is signed out and will not reconnect.";
}  // namespace

Dispatcher::Dispatcher(store::Database& db, KeyService& keys, ContactsService& contacts,
                       ConversationViews& conversations, MessageService& messages, Links links)
    : db_(db),
      keys_(keys),
      contacts_(contacts),
      conversations_(conversations),
      messages_(messages),
      links_(std::move(links)) {}

void Dispatcher::onUi(std::function<void()> fn) {
  if (links_.postToUi) links_.postToUi(std::move(fn));
}

void Dispatcher::play(const std::string& file) {
  if (links_.playSound) links_.playSound(file);
}

void Dispatcher::acknowledge(const protocol::VuruzMessage& m, const InboundContext& from,
                             bool stored) {
  // Only once it is in main.db: a message never stored is handed over again at the next
  // sign-in. The mesh keeps no queue to acknowledge.
  if (!stored || from.fromMesh || !protocol::IsMessageId(m.ID) || !links_.send) return;
  protocol::VuruzMessage ack;
  ack.Type = types::kMsgAck;
  ack.Sender = links_.username ? links_.username() : std::string();
  ack.ID = m.ID;
  links_.send(std::move(ack));
}

void Dispatcher::notify(const std::string& title, const std::string& text) {
  if (links_.notify) links_.notify(title, text);
}

std::shared_ptr<CallService> Dispatcher::calls() const {
  return links_.calls ? links_.calls() : nullptr;
}

const Dispatcher::Route* Dispatcher::find(std::string_view type) {
  // Sorted by type, so a look-up is a binary search.
  static const auto kRoutes = [] {
    std::array routes{
        Route{types::kAuthResult, &Dispatcher::onAuthResult},
        Route{types::kRegisterResult, &Dispatcher::onRegisterResult},
        Route{types::kKicked, &Dispatcher::onKicked},
        Route{types::kMsg, &Dispatcher::onMsg},
        Route{types::kTyping, &Dispatcher::onTyping},
        Route{types::kPresence, &Dispatcher::onPresence},
        Route{types::kFriendStatus, &Dispatcher::onFriendStatus},
        Route{types::kProfileUpdate, &Dispatcher::onProfileUpdate},
        Route{types::kSearchResults, &Dispatcher::onSearchResults},
        Route{types::kFriendRequest, &Dispatcher::onFriendRequest},
        Route{types::kPendingRequests, &Dispatcher::onPendingRequests},
        Route{types::kFriendAccepted, &Dispatcher::onFriendAccepted},
        Route{types::kFriendRemoved, &Dispatcher::onFriendRemoved},
        Route{types::kKeyRequest, &Dispatcher::onKeyRequest},
        Route{types::kReadReceipt, &Dispatcher::onReadReceipt},
        Route{types::kMsgStatus, &Dispatcher::onMsgStatus},
        Route{types::kConvoCreated, &Dispatcher::onConvoCreatedOrInfo},
        Route{types::kConvoInfo, &Dispatcher::onConvoCreatedOrInfo},
        Route{types::kConvoMsg, &Dispatcher::onConvoMsg},
        Route{types::kConvoLeft, &Dispatcher::onConvoLeft},
        Route{types::kCallOffer, &Dispatcher::onCallOffer},
        Route{types::kCallRestart, &Dispatcher::onCallRestart},
        Route{types::kCallAnswer, &Dispatcher::onCallAnswer},
        Route{types::kIceCandidate, &Dispatcher::onIceCandidate},
        Route{types::kCallEnd, &Dispatcher::onCallEndOrReject},
        Route{types::kCallReject, &Dispatcher::onCallEndOrReject},
        Route{types::kCallError, &Dispatcher::onCallError},
        Route{types::kMeshCard, &Dispatcher::onMeshCard},
    };
    std::sort(routes.begin(), routes.end(),
              [](const Route& a, const Route& b) { return a.type < b.type; });
    return routes;
  }();
  auto it = std::lower_bound(kRoutes.begin(), kRoutes.end(), type,
                             [](const Route& r, std::string_view t) { return r.type < t; });
  return it != kRoutes.end() && it->type == type ? &*it : nullptr;
}

void Dispatcher::HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from) {
  // Whatever the mesh carries speaks only for a contact, never for the server.
  if (from.fromMesh && !IsMeshType(m.Type)) return;
  if (links_.heartbeat) links_.heartbeat();
  const bool bodySealed = e2ee::IsSealedText(m.Body);
  if (!from.opened) keys_.openIncoming(m);
  if (const Route* route = find(m.Type)) (this->*route->handler)(Incoming{m, from, bodySealed});
}

void Dispatcher::onAuthResult(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  if (m.Status == "ok") {
    LogLine("Authenticated with Vuruz");
    play("Login.wav");
    if (links_.setUsername) links_.setUsername(m.Sender);
    // Before the result is posted, so sealed envelopes queued behind it find the key.
    keys_.loadOwnKeys(m.Sender);
    // A server that lists the account's friends restores them here (a new machine, a
    // reinstall); one that does not leaves the contacts as they are.
    if (m.Results) contacts_.restoreFriendList(*m.Results);
    if (m.Turn) {
      LogLine("[Sovereign] Captured Dynamic Media Token.");
      if (links_.turn) links_.turn(*m.Turn);
    }
    if (in.from.auth) {
      in.from.auth->setTicket(m.Token);
      in.from.auth->post(true);
    }
  } else {
    LogLine("Auth failed: " + m.Error);
    if (in.from.auth) {
      // A busy server says when to come back; a hint out of all proportion is not obeyed.
      long after = std::strtol(m.RetryAfter.c_str(), nullptr, 10);
      if (after > 0 && after <= 3600)
        in.from.auth->postRetryAfter(std::chrono::seconds(after));
      else
        in.from.auth->post(false);
    }
  }
}

void Dispatcher::onRegisterResult(const Incoming& in) {
  if (!in.m.Error.empty()) {
    LogLine("Registration failed: " + in.m.Error);
  } else {
    LogLine("Registration successful");
  }
}

void Dispatcher::onKicked(const Incoming& in) {
  // Signed in elsewhere: reconnecting would only kick the other machine in turn.
  if (links_.endSession) links_.endSession();
  notify("Velto", in.m.Body.empty() ? kKickedFallback : in.m.Body);
  LogLine("Kicked: " + in.m.Body);
}

void Dispatcher::onMsg(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  std::string text = m.Body.empty() ? kHandshakingPlaceholder : m.Body;
  auto row = messages_.Receive(m.Sender, m.Sender, text, m.ID);
  acknowledge(m, in.from, !row || row->id != 0);
  // The same message again (the mesh and the Vuruz, or a second delivery): nothing new. The
  // views hear of the new row from the message service.
  if (!row) return;
  play("MessageIncoming.wav");
}

void Dispatcher::onTyping(const Incoming& in) {
  onUi([this, sender = in.m.Sender] { conversations_.showTyping(sender); });
}

void Dispatcher::onPresence(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  contacts_.updateFriendStatus(m.Sender, m.Status);
  if (m.PublicKey.size() == 32) keys_.acceptPeerKey(m.Sender, m.PublicKey, m.KeyFingerprint);
  if (m.Status == "Online") play("FriendOnline.wav");
}

void Dispatcher::onFriendStatus(const Incoming& in) {
  contacts_.updateFriendStatus(in.m.Sender, in.m.Status);
  if (in.m.Status == "Online") play("FriendOnline.wav");
}

void Dispatcher::onProfileUpdate(const Incoming& in) {
  contacts_.updateFriendProfile(in.m.Sender, in.m.DisplayName, in.m.Mood);
}

void Dispatcher::onSearchResults(const Incoming& in) {
  contacts_.setDiscovered(in.m.Results.value_or(std::vector<std::string>{}));
}

void Dispatcher::onFriendRequest(const Incoming& in) {
  play("MessageReceived.wav");
  contacts_.receiveFriendRequest(in.m.Sender);
  notify("Friend Request", in.m.Sender + " wants to add you as a contact");
}

void Dispatcher::onPendingRequests(const Incoming& in) {
  contacts_.replacePendingRequests(in.m.Results.value_or(std::vector<std::string>{}));
}

void Dispatcher::onFriendAccepted(const Incoming& in) {
  play("MessageReceived.wav");
  contacts_.addAcceptedContact(in.m.Sender);
  notify("Friend Added", in.m.Sender + " accepted your friend request");
}

void Dispatcher::onFriendRemoved(const Incoming& in) {
  contacts_.removeContact(in.m.Sender);
}

void Dispatcher::onKeyRequest(const Incoming& in) {
  auto keys = keys_.ownKeys();
  if (!keys || in.m.Sender.empty()) return;
  Logf("[Sovereign] %s requested our key, sending...", in.m.Sender.c_str());
  protocol::VuruzMessage reply;
  reply.Type = types::kPresence;
  reply.Sender = links_.username ? links_.username() : std::string();
  reply.Recipient = in.m.Sender;
  reply.Status = links_.ownStatus ? links_.ownStatus() : std::string();
  reply.PublicKey.assign(keys->Public.begin(), keys->Public.end());
  reply.KeyFingerprint = e2ee::Fingerprint(keys->Public);
  // Queued: the dispatcher never waits for the write.
  if (links_.send) links_.send(std::move(reply));
}

void Dispatcher::onReadReceipt(const Incoming& in) {
  Logf("%s read our message %s", in.m.Sender.c_str(), in.m.Body.c_str());
}

void Dispatcher::onMsgStatus(const Incoming& in) {
  // "delivered", "delivered_offline" or "not_sent", about the message its id names.
  messages_.OnStatus(in.m);
}

void Dispatcher::onConvoCreatedOrInfo(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  store::UpsertGroup(db_, m.ConvoID, m.ConvoName);
  if (m.Type == types::kConvoCreated)
    notify("New Group Chat", m.Sender + " added you to " + m.ConvoName);
  onUi([this] {
    if (links_.groupsChanged) links_.groupsChanged();
  });
}

void Dispatcher::onConvoMsg(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  // Our own message relayed back: stored and shown when it was sent.
  if (links_.username && m.Sender == links_.username()) return;
  auto row = messages_.Receive(m.ConvoID, m.Sender, m.Body, m.ID);
  acknowledge(m, in.from, !row || row->id != 0);
  if (!row) return;
  play("MessageReceived.wav");
}

void Dispatcher::onConvoLeft(const Incoming& in) {
  onUi([this, convo = in.m.ConvoID, sender = in.m.Sender] {
    conversations_.showSystemLine(convo, sender + " left the conversation");
  });
}

void Dispatcher::onCallOffer(const Incoming& in) {
  onUi([this, sender = in.m.Sender, sdp = in.m.SDP] {
    // The call service rings itself, once, when it rings at all (not for a file session, not
    // while busy).
    if (auto service = calls()) {
      service->OnCallOffer(sender, sdp, DefaultCallConfiguration());
    } else if (links_.showIncomingCall) {
      if (!webrtc::IsDataOnlyOffer(sdp)) play("CallIncoming.wav");
      links_.showIncomingCall(sender, sdp);
    }
  });
}

void Dispatcher::onCallRestart(const Incoming& in) {
  // The peer renews the path of a call in progress: no ring, no dialog.
  onUi([this, sender = in.m.Sender, sdp = in.m.SDP] {
    if (auto service = calls()) service->OnCallRestart(sender, sdp);
  });
}

void Dispatcher::onCallAnswer(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  Logf("Call answered by %s", m.Sender.c_str());
  auto service = calls();
  std::string error =
      service ? service->HandleAnswer(m.Sender, m.SDP) : "no call session with " + m.Sender;
  if (!error.empty()) LogLine(error);
}

void Dispatcher::onIceCandidate(const Incoming& in) {
  const protocol::VuruzMessage& m = in.m;
  Logf("ICE candidate from %s", m.Sender.c_str());
  auto service = calls();
  std::string error = service ? service->AddICECandidate(m.Sender, m.Candidate)
                              : "no call session with " + m.Sender;
  if (!error.empty()) LogLine(error);
}

void Dispatcher::onCallEndOrReject(const Incoming& in) {
  play("CallHangup.wav");
  onUi([this, sender = in.m.Sender, rejected = in.m.Type == types::kCallReject] {
    // The service first, so the window knows the peer ended it and does not answer back; a
    // declined call's window stays a moment to say so.
    auto service = calls();
    if (service && rejected) {
      service->OnCallRejected(sender);
      return;
    }
    if (service) service->OnCallEnded(sender);
    if (links_.closeCallWindow) links_.closeCallWindow(sender);
  });
}

void Dispatcher::onCallError(const Incoming& in) {
  onUi([this, error = in.m.Error] {
    auto service = calls();
    if (!service || !service->OnCallError(error)) notify("Call Failed", error);
  });
}

void Dispatcher::onMeshCard(const Incoming& in) {
  // Only what the sender's pinned key sealed counts; a card in the clear is anyone's.
  if (in.bodySealed && !in.m.Body.empty() && links_.meshCard)
    links_.meshCard(in.m.Sender, in.m.Body);
}

}  // namespace velto::app
