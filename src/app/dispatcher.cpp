#include "app/dispatcher.hpp"

#include "app/mesh_gate.hpp"
#include "common/log.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "media/webrtc/offer_kind.hpp"
#include "protocol/envelope_types.hpp"
#include "store/conversations.hpp"

namespace velto::app {

namespace {
namespace types = protocol::types;

const char* const kHandshakingPlaceholder = "[Encrypted Message - Handshaking...]";
const char* const kKickedFallback =
    "You signed in on another computer, so this one is signed out and will not reconnect.";

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

Dispatcher::Dispatcher(store::Database& db, KeyService& keys, ContactsService& contacts,
                       ConversationService& conversations, MessageService& messages, Links links)
    : db_(db),
      keys_(keys),
      contacts_(contacts),
      conversations_(conversations),
      messages_(messages),
      links_(std::move(links)) {}

// Without a postToUi link the work is dropped rather than run here, since the caller is usually
// not on the UI thread.
void Dispatcher::onUi(std::function<void()> fn) {
  if (links_.postToUi) links_.postToUi(std::move(fn));
}

void Dispatcher::play(const std::string& file) {
  if (links_.playSound) links_.playSound(file);
}

void Dispatcher::notify(const std::string& title, const std::string& text) {
  if (links_.notify) links_.notify(title, text);
}

void Dispatcher::HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from) {
  // Whatever the mesh carries speaks only for a contact, never for the server.
  if (from.fromMesh && !IsMeshType(m.Type)) return;
  if (links_.heartbeat) links_.heartbeat();
  const bool bodySealed = e2ee::IsSealedText(m.Body);
  if (!from.opened) keys_.openIncoming(m);
  const std::string& type = m.Type;

  if (type == types::kAuthResult) {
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
      if (from.auth) from.auth->post(true);
    } else {
      LogLine("Auth failed: " + m.Error);
      if (from.auth) from.auth->post(false);
    }
  } else if (type == types::kRegisterResult) {
    if (!m.Error.empty()) {
      LogLine("Registration failed: " + m.Error);
    } else {
      LogLine("Registration successful");
    }
  } else if (type == types::kKicked) {
    // Signed in elsewhere: reconnecting would only kick the other machine in turn.
    if (links_.endSession) links_.endSession();
    notify("Velto", m.Body.empty() ? kKickedFallback : m.Body);
    LogLine("Kicked: " + m.Body);
  } else if (type == types::kMsg) {
    std::string text = m.Body.empty() ? kHandshakingPlaceholder : m.Body;
    // The same message again (the mesh and the Vuruz, or a second delivery): nothing new.
    // The views hear of the new row from the message service.
    if (!messages_.Receive(m.Sender, m.Sender, text, m.ID)) return;
    play("MessageIncoming.wav");
  } else if (type == types::kTyping) {
    onUi([this, sender = m.Sender] { conversations_.showTyping(sender); });
  } else if (type == types::kPresence) {
    contacts_.updateFriendStatus(m.Sender, m.Status);
    if (m.PublicKey.size() == 32) keys_.acceptPeerKey(m.Sender, m.PublicKey, m.KeyFingerprint);
    if (m.Status == "Online") play("FriendOnline.wav");
  } else if (type == types::kFriendStatus) {
    contacts_.updateFriendStatus(m.Sender, m.Status);
    if (m.Status == "Online") play("FriendOnline.wav");
  } else if (type == types::kProfileUpdate) {
    contacts_.updateFriendProfile(m.Sender, m.DisplayName, m.Mood);
  } else if (type == types::kSearchResults) {
    contacts_.setDiscovered(m.Results.value_or(std::vector<std::string>{}));
  } else if (type == types::kFriendRequest) {
    play("MessageReceived.wav");
    contacts_.receiveFriendRequest(m.Sender);
    notify("Friend Request", m.Sender + " wants to add you as a contact");
  } else if (type == types::kPendingRequests) {
    contacts_.replacePendingRequests(m.Results.value_or(std::vector<std::string>{}));
  } else if (type == types::kFriendAccepted) {
    play("MessageReceived.wav");
    contacts_.addAcceptedContact(m.Sender);
    notify("Friend Added", m.Sender + " accepted your friend request");
  } else if (type == types::kFriendRemoved) {
    contacts_.removeContact(m.Sender);
  } else if (type == types::kKeyRequest) {
    auto keys = keys_.ownKeys();
    if (!keys || m.Sender.empty()) return;
    Logf("[Sovereign] %s requested our key, sending...", m.Sender.c_str());
    protocol::VuruzMessage reply;
    reply.Type = types::kPresence;
    reply.Sender = links_.username ? links_.username() : std::string();
    reply.Recipient = m.Sender;
    reply.Status = links_.ownStatus ? links_.ownStatus() : std::string();
    reply.PublicKey.assign(keys->Public.begin(), keys->Public.end());
    reply.KeyFingerprint = e2ee::Fingerprint(keys->Public);
    // Queued: the dispatcher never waits for the write.
    if (links_.send) links_.send(std::move(reply));
  } else if (type == types::kReadReceipt) {
    Logf("%s read our message %s", m.Sender.c_str(), m.Body.c_str());
  } else if (type == types::kMsgStatus) {
    // "delivered", "delivered_offline" or "not_sent", about the message its id names.
    messages_.OnStatus(m);
  } else if (type == types::kConvoCreated || type == types::kConvoInfo) {
    store::UpsertGroup(db_, m.ConvoID, m.ConvoName);
    if (type == types::kConvoCreated)
      notify("New Group Chat", m.Sender + " added you to " + m.ConvoName);
    onUi([this] {
      if (links_.groupsChanged) links_.groupsChanged();
    });
  } else if (type == types::kConvoMsg) {
    // Our own message relayed back: stored and shown when it was sent.
    if (links_.username && m.Sender == links_.username()) return;
    if (!messages_.Receive(m.ConvoID, m.Sender, m.Body, m.ID)) return;
    play("MessageReceived.wav");
  } else if (type == types::kConvoLeft) {
    onUi([this, convo = m.ConvoID, sender = m.Sender] {
      conversations_.addSystemLine(convo, q(sender + " left the conversation"));
    });
  } else if (type == types::kCallOffer) {
    onUi([this, sender = m.Sender, sdp = m.SDP] {
      // The call service rings itself, once, when it rings at all (not for a file session, not
      // while busy).
      if (auto calls = links_.calls ? links_.calls() : nullptr) {
        calls->OnCallOffer(sender, sdp, DefaultCallConfiguration());
      } else if (links_.showIncomingCall) {
        if (!webrtc::IsDataOnlyOffer(sdp)) play("CallIncoming.wav");
        links_.showIncomingCall(sender, sdp);
      }
    });
  } else if (type == types::kCallRestart) {
    // The peer renews the path of a call in progress: no ring, no dialog.
    onUi([this, sender = m.Sender, sdp = m.SDP] {
      if (auto calls = links_.calls ? links_.calls() : nullptr) calls->OnCallRestart(sender, sdp);
    });
  } else if (type == types::kCallAnswer) {
    Logf("Call answered by %s", m.Sender.c_str());
    auto calls = links_.calls ? links_.calls() : nullptr;
    std::string error =
        calls ? calls->HandleAnswer(m.Sender, m.SDP) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == types::kIceCandidate) {
    Logf("ICE candidate from %s", m.Sender.c_str());
    auto calls = links_.calls ? links_.calls() : nullptr;
    std::string error =
        calls ? calls->AddICECandidate(m.Sender, m.Candidate) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == types::kCallEnd || type == types::kCallReject) {
    play("CallHangup.wav");
    onUi([this, sender = m.Sender, rejected = type == types::kCallReject] {
      // The service first, so the window knows the peer ended it and does not answer back; a
      // declined call's window stays a moment to say so.
      auto calls = links_.calls ? links_.calls() : nullptr;
      if (calls && rejected) {
        calls->OnCallRejected(sender);
        return;
      }
      if (calls) calls->OnCallEnded(sender);
      if (links_.closeCallWindow) links_.closeCallWindow(sender);
    });
  } else if (type == types::kCallError) {
    onUi([this, error = m.Error] {
      auto calls = links_.calls ? links_.calls() : nullptr;
      if (!calls || !calls->OnCallError(error)) notify("Call Failed", error);
    });
  } else if (type == types::kMeshCard) {
    // Only what the sender's pinned key sealed counts; a card in the clear is anyone's.
    if (bodySealed && !m.Body.empty() && links_.meshCard) links_.meshCard(m.Sender, m.Body);
  }
}

}  // namespace velto::app
