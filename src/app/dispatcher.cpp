// HandleIncomingMessage: every envelope from the Vuruz or the mesh comes through here.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <thread>

#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "chat/webrtc/offer_kind.hpp"
#include "common/log.hpp"
#include "sentinel/sentinel.hpp"
#include "store/contacts.hpp"
#include "store/conversations.hpp"
#include "store/messages.hpp"

namespace velto::app {

namespace {
const char* const kHandshakingPlaceholder = "[Encrypted Message - Handshaking...]";

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

void VeltoApp::HandleIncomingMessage(protocol::VuruzMessage m) {
  if (Sentinel) Sentinel->Heartbeat();
  if (!m.Sender.empty()) {
    for (std::string* field : {&m.Body, &m.SDP, &m.Candidate})
      if (!field->empty()) *field = decryptFromPeer(*field, m.Sender);
  }
  const std::string& type = m.Type;

  if (type == "auth_result") {
    auto auth = [this] {
      std::lock_guard<std::mutex> lock(ConnMu);
      return authChan;
    }();
    if (m.Status == "ok") {
      LogLine("Authenticated with Vuruz");
      PlaySound("Login.wav");
      setUsername(m.Sender);
      loadOwnKeys();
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
      if (auth) auth->post(true);
    } else {
      LogLine("Auth failed: " + m.Error);
      if (auth) auth->post(false);
    }
  } else if (type == "register_result") {
    if (!m.Error.empty()) {
      LogLine("Registration failed: " + m.Error);
    } else {
      LogLine("Registration successful");
    }
  } else if (type == "kicked") {
    notify("Velto", m.Body);
    LogLine("Kicked: " + m.Body);
  } else if (type == "msg") {
    PlaySound("MessageIncoming.wav");
    std::string text = m.Body.empty() ? kHandshakingPlaceholder : m.Body;
    store::InsertMessage(*DB, m.Sender, m.Sender, text);
    onUi([this, sender = m.Sender, text] {
      auto it = ChatLogs.find(sender);
      if (it != ChatLogs.end()) {
        it->second->addBubble(q(sender), q(text), false);
        it->second->refresh();
        return;
      }
      ++UnreadCounts[sender];
      notify("Message from " + sender, text);
      if (Shell.refreshSidebar) Shell.refreshSidebar();
    });
  } else if (type == "typing") {
    onUi([this, sender = m.Sender] { showTyping(sender); });
  } else if (type == "presence") {
    updateFriendStatus(m.Sender, m.Status);
    if (m.PublicKey.size() == 32) acceptPeerKey(m.Sender, m.PublicKey, m.KeyFingerprint);
    if (m.Status == "Online") PlaySound("FriendOnline.wav");
  } else if (type == "friend_status") {
    updateFriendStatus(m.Sender, m.Status);
    if (m.Status == "Online") PlaySound("FriendOnline.wav");
  } else if (type == "profile_update") {
    updateFriendProfile(m.Sender, m.DisplayName, m.Mood);
  } else if (type == "search_results") {
    onUi([this, results = m.Results.value_or(std::vector<std::string>{})] {
      Discovered = results;
      if (Shell.refreshSearchResult) Shell.refreshSearchResult();
    });
  } else if (type == "friend_request") {
    PlaySound("MessageReceived.wav");
    notify("Friend Request", m.Sender + " wants to add you as a contact");
    onUi([this, sender = m.Sender] {
      PendingInbound.push_back(sender);
      if (MainWindow != nullptr && Shell.showFriendRequestDialog)
        Shell.showFriendRequestDialog(sender);
    });
  } else if (type == "pending_requests") {
    onUi([this, names = m.Results.value_or(std::vector<std::string>{})] {
      PendingInbound = names;
      for (const std::string& name : names)
        if (MainWindow != nullptr && Shell.showFriendRequestDialog)
          Shell.showFriendRequestDialog(name);
    });
  } else if (type == "friend_accepted") {
    PlaySound("MessageReceived.wav");
    store::InsertContact(*DB, m.Sender);
    loadFriends();
    notify("Friend Added", m.Sender + " accepted your friend request");
  } else if (type == "friend_removed") {
    store::DeleteContact(*DB, m.Sender);
    loadFriends();
  } else if (type == "key_request") {
    auto keys = ownKeys();
    if (!keys || m.Sender.empty()) return;
    Logf("[Sovereign] %s requested our key, sending...", m.Sender.c_str());
    protocol::VuruzMessage reply;
    reply.Type = "presence";
    reply.Sender = username();
    reply.Recipient = m.Sender;
    reply.Status = Presence.status();
    reply.PublicKey.assign(keys->Public.begin(), keys->Public.end());
    reply.KeyFingerprint = e2ee::Fingerprint(keys->Public);
    std::thread([this, reply]() mutable { SendMessage(std::move(reply)); }).detach();
  } else if (type == "read_receipt") {
    Logf("%s read our message %s", m.Sender.c_str(), m.Body.c_str());
  } else if (type == "msg_status") {
    if (m.Body == "delivered_offline")
      Logf("Message to %s stored for offline delivery", m.Sender.c_str());
  } else if (type == "convo_created" || type == "convo_info") {
    store::UpsertGroup(*DB, m.ConvoID, m.ConvoName);
    if (type == "convo_created")
      notify("New Group Chat", m.Sender + " added you to " + m.ConvoName);
    onUi([this] {
      if (Shell.refreshSidebar) Shell.refreshSidebar();
    });
  } else if (type == "convo_msg") {
    PlaySound("MessageReceived.wav");
    store::InsertMessage(*DB, m.ConvoID, m.Sender, m.Body);
    onUi([this, convo = m.ConvoID, sender = m.Sender, body = m.Body] {
      auto it = ChatLogs.find(convo);
      if (it != ChatLogs.end()) {
        it->second->addBubble(q(sender), q(body), false);
        it->second->refresh();
        return;
      }
      ++UnreadCounts[convo];
      notify(sender + " in group", body);
      if (Shell.refreshSidebar) Shell.refreshSidebar();
    });
  } else if (type == "convo_left") {
    onUi([this, convo = m.ConvoID, sender = m.Sender] {
      auto it = ChatLogs.find(convo);
      if (it == ChatLogs.end()) return;
      it->second->addBubble("system", q(sender + " left the conversation"), false);
      it->second->refresh();
    });
  } else if (type == "call_offer") {
    // A session for a file only does not ring.
    if (!webrtc::IsDataOnlyOffer(m.SDP)) PlaySound("CallIncoming.wav");
    onUi([this, sender = m.Sender, sdp = m.SDP] {
      if (auto calls = callService()) {
        calls->OnCallOffer(sender, sdp, DefaultCallConfiguration());
      } else if (Shell.showIncomingCallDialog) {
        Shell.showIncomingCallDialog(sender, sdp);
      }
    });
  } else if (type == "call_answer") {
    Logf("Call answered by %s", m.Sender.c_str());
    auto calls = callService();
    std::string error =
        calls ? calls->HandleAnswer(m.Sender, m.SDP) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == "ice_candidate") {
    Logf("ICE candidate from %s", m.Sender.c_str());
    auto calls = callService();
    std::string error =
        calls ? calls->AddICECandidate(m.Sender, m.Candidate) : "no call session with " + m.Sender;
    if (!error.empty()) LogLine(error);
  } else if (type == "call_end" || type == "call_reject") {
    PlaySound("CallHangup.wav");
    onUi([this, sender = m.Sender] {
      auto it = CallWindows.find(sender);
      if (it != CallWindows.end()) {
        QPointer<QWidget> window = it->second;
        CallWindows.erase(it);
        if (window) window->close();
      }
      if (auto calls = callService()) calls->OnCallEnded(sender);
    });
  } else if (type == "call_error") {
    notify("Call Failed", m.Error);
  }
}

// On the UI thread.
void VeltoApp::showTyping(const std::string& sender) {
  auto label = ChatTypingLabels.find(sender);
  if (label == ChatTypingLabels.end()) return;
  label->second->setText(q(sender + " is typing..."));
  label->second->show();
  auto old = TypingTimers.find(sender);
  if (old != TypingTimers.end()) {
    old->second->stop();
    old->second->deleteLater();
    TypingTimers.erase(old);
  }
  auto* timer = new QTimer(App);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, App, [this, sender, timer] {
    // The chat may have closed meanwhile: only a still-registered label is hidden.
    auto current = ChatTypingLabels.find(sender);
    if (current != ChatTypingLabels.end()) current->second->hide();
    auto entry = TypingTimers.find(sender);
    if (entry != TypingTimers.end() && entry->second == timer) TypingTimers.erase(entry);
    timer->deleteLater();
  });
  TypingTimers[sender] = timer;
  timer->start(static_cast<int>(options_.typingIndicatorTime.count()));
}

}  // namespace velto::app
