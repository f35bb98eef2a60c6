// HandleIncomingMessage: every envelope from the Vuruz or the mesh comes through here. It runs
// on the read task of a connection or on a mesh task; what touches widgets or the open
// conversations is posted to the UI thread.
#include <QWidget>

#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "sentinel/sentinel.hpp"
#include "store/conversations.hpp"
#include "store/messages.hpp"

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

void VeltoApp::HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from) {
  if (Sentinel) Sentinel->Heartbeat();
  Keys->openIncoming(m);
  const std::string& type = m.Type;

  if (type == types::kAuthResult) {
    if (m.Status == "ok") {
      LogLine("Authenticated with Vuruz");
      PlaySound("Login.wav");
      setUsername(m.Sender);
      // Before the result is posted, so sealed envelopes queued behind it find the key.
      Keys->loadOwnKeys(m.Sender);
      // A server that lists the account's friends restores them here (a new machine, a
      // reinstall); one that does not leaves the contacts as they are.
      if (m.Results) Contacts->restoreFriendList(*m.Results);
      if (m.Turn) {
        LogLine("[Sovereign] Captured Dynamic Media Token.");
        std::shared_ptr<CallService> calls;
        {
          std::lock_guard<std::mutex> lock(callMu_);
          lastTurn_ = *m.Turn;
          calls = calls_;
        }
        if (calls) calls->SetTurn(*m.Turn);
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
    Link->EndSessionKicked();
    notify("Velto", m.Body.empty() ? kKickedFallback : m.Body);
    LogLine("Kicked: " + m.Body);
  } else if (type == types::kMsg) {
    PlaySound("MessageIncoming.wav");
    std::string text = m.Body.empty() ? kHandshakingPlaceholder : m.Body;
    store::InsertMessage(*DB, m.Sender, m.Sender, text);
    postToUi([this, sender = m.Sender, text] {
      if (!Conversations->deliver(sender, q(sender), q(text)))
        notify("Message from " + sender, text);
    });
  } else if (type == types::kTyping) {
    postToUi([this, sender = m.Sender] { Conversations->showTyping(sender); });
  } else if (type == types::kPresence) {
    Contacts->updateFriendStatus(m.Sender, m.Status);
    if (m.PublicKey.size() == 32) Keys->acceptPeerKey(m.Sender, m.PublicKey, m.KeyFingerprint);
    if (m.Status == "Online") PlaySound("FriendOnline.wav");
  } else if (type == types::kFriendStatus) {
    Contacts->updateFriendStatus(m.Sender, m.Status);
    if (m.Status == "Online") PlaySound("FriendOnline.wav");
  } else if (type == types::kProfileUpdate) {
    Contacts->updateFriendProfile(m.Sender, m.DisplayName, m.Mood);
  } else if (type == types::kSearchResults) {
    Contacts->setDiscovered(m.Results.value_or(std::vector<std::string>{}));
  } else if (type == types::kFriendRequest) {
    PlaySound("MessageReceived.wav");
    Contacts->receiveFriendRequest(m.Sender);
    notify("Friend Request", m.Sender + " wants to add you as a contact");
  } else if (type == types::kPendingRequests) {
    Contacts->replacePendingRequests(m.Results.value_or(std::vector<std::string>{}));
  } else if (type == types::kFriendAccepted) {
    PlaySound("MessageReceived.wav");
    Contacts->addAcceptedContact(m.Sender);
    notify("Friend Added", m.Sender + " accepted your friend request");
  } else if (type == types::kFriendRemoved) {
    Contacts->removeContact(m.Sender);
  } else if (type == types::kKeyRequest) {
    auto keys = ownKeys();
    if (!keys || m.Sender.empty()) return;
    Logf("[Sovereign] %s requested our key, sending...", m.Sender.c_str());
    protocol::VuruzMessage reply;
    reply.Type = types::kPresence;
    reply.Sender = username();
    reply.Recipient = m.Sender;
    reply.Status = Presence.status();
    reply.PublicKey.assign(keys->Public.begin(), keys->Public.end());
    reply.KeyFingerprint = e2ee::Fingerprint(keys->Public);
    SendMessage(std::move(reply));  // queued: the dispatcher never waits for the write
  } else if (type == types::kReadReceipt) {
    Logf("%s read our message %s", m.Sender.c_str(), m.Body.c_str());
  } else if (type == types::kMsgStatus) {
    if (m.Body == "delivered_offline") {
      Logf("Message to %s stored for offline delivery", m.Sender.c_str());
      // The newest message still shown as sent to that contact is the one the Vuruz keeps.
      const std::int64_t id =
          store::NewestOwnMessageWithStatus(*DB, m.Sender, username(), store::SendingStatus::kSent);
      if (id != 0) {
        store::SetSendingStatus(*DB, id, store::SendingStatus::kQueued);
        postToUi([this, peer = m.Sender, id] {
          Conversations->showDelivery(peer, id, int(store::SendingStatus::kQueued));
        });
      }
    }
  } else if (type == types::kConvoCreated || type == types::kConvoInfo) {
    store::UpsertGroup(*DB, m.ConvoID, m.ConvoName);
    if (type == types::kConvoCreated)
      notify("New Group Chat", m.Sender + " added you to " + m.ConvoName);
    postToUi([this] { Shell.refreshSidebar(); });
  } else if (type == types::kConvoMsg) {
    // Our own message relayed back: stored and shown when it was sent.
    if (m.Sender == username()) return;
    PlaySound("MessageReceived.wav");
    store::InsertMessage(*DB, m.ConvoID, m.Sender, m.Body);
    postToUi([this, convo = m.ConvoID, sender = m.Sender, body = m.Body] {
      if (!Conversations->deliver(convo, q(sender), q(body))) notify(sender + " in group", body);
    });
  } else if (type == types::kConvoLeft) {
    postToUi([this, convo = m.ConvoID, sender = m.Sender] {
      Conversations->addSystemLine(convo, q(sender + " left the conversation"));
    });
  } else if (type == types::kCallOffer) {
    PlaySound("CallIncoming.wav");
    postToUi([this, sender = m.Sender, sdp = m.SDP] {
      if (auto calls = callService()) {
        calls->OnCallOffer(sender, sdp, DefaultCallConfiguration());
      } else if (Shell.showIncomingCallDialog) {
        Shell.showIncomingCallDialog(sender, sdp);
      }
    });
  } else if (type == types::kCallAnswer) {
    Logf("Call answered by %s", m.Sender.c_str());
    auto calls = callService();
    std::string error =
        calls ? calls->HandleAnswer(m.Sender, m.SDP) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == types::kIceCandidate) {
    Logf("ICE candidate from %s", m.Sender.c_str());
    auto calls = callService();
    std::string error =
        calls ? calls->AddICECandidate(m.Sender, m.Candidate) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == types::kCallEnd || type == types::kCallReject) {
    PlaySound("CallHangup.wav");
    postToUi([this, sender = m.Sender] {
      auto it = CallWindows.find(sender);
      if (it != CallWindows.end()) {
        QPointer<QWidget> window = it->second;
        CallWindows.erase(it);
        if (window) window->close();
      }
      if (auto calls = callService()) calls->OnCallEnded(sender);
    });
  } else if (type == types::kCallError) {
    notify("Call Failed", m.Error);
  }
}

}  // namespace velto::app
