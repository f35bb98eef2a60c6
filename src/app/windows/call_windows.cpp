#include "app/windows/call_windows.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/contacts_service.hpp"
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "app/windows/settings_window.hpp"
#include "app/windows/video_preview.hpp"
#include "common/log.hpp"
#include "media/audio/echo_test.hpp"
#include "media/webrtc/data_channel_media.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "media/webrtc/offer_kind.hpp"
#include "store/call_notes.hpp"
#include "store/settings.hpp"
#include "ui/avatars/avatar_with_status.hpp"
#include "ui/call_overlay/call_overlay.hpp"
#include "ui/video/video_view.hpp"

namespace velto::app {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// The TURN user name and password of the built-in relay are settings; these rows override the
// defaults.
constexpr std::string_view kTurnUserSetting = "turn_username";
constexpr std::string_view kTurnPasswordSetting = "turn_password";

// A top-level window that reports its closing, however it closes.
class ClosingWindow : public QWidget {
 public:
  explicit ClosingWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    setAttribute(Qt::WA_DeleteOnClose);
  }
  void setCloseHandler(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  // How a ringing window ended, for its close handler.
  enum class Fate { Undecided, Answered, Missed, Replaced };
  Fate fate = Fate::Undecided;
  void forgetCloseHandler() { onClose_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (auto handler = std::move(onClose_)) handler();
    onClose_ = nullptr;
    event->accept();
  }

 private:
  std::function<void()> onClose_;
};

QPushButton* button(const QString& text, const char* accessible, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(QString::fromUtf8(accessible));
  return b;
}

// A label that shows a state: its accessible name carries the text too, so a screen reader hears
// "Call status: Connected P2P", not only "Call status".
void setStateText(QLabel* label, const QString& what, const QString& text) {
  if (!label) return;
  label->setText(text);
  label->setAccessibleName(what + QStringLiteral(": ") + text);
}

// "3:12" or "1:02:05": how long a finished call lasted, for its line in the conversation.
std::string spokenLength(std::chrono::seconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count());
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

const QString kStartVideo = QStringLiteral("Start Video");
const QString kStopVideo = QStringLiteral("Stop Video");

}  // namespace

std::string CallFlow::FormatDuration(std::chrono::seconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
  return text;
}

CallFlow::CallFlow(VeltoApp& app, CallFlowOptions options)
    : app_(app), links_(app.callLinks()), options_(std::move(options)) {
  auto media = options_.media;
  if (media.captureSource.empty() && app_.DB) media.captureSource = ChosenMicrophone(app_);
  if (app_.DB && !EchoCancellationOn(app_)) media.echoCancellation = media.noiseSuppression = false;
  calls_ = std::make_shared<webrtc::ModuleCallStack>(media, options_.mediaModule);
  if (app_.DB) {
    webrtc::BuiltInRelays relays;
    if (auto user = store::ReadSetting(*app_.DB, kTurnUserSetting); !user.empty())
      relays.turnUsername = user;
    if (auto pass = store::ReadSetting(*app_.DB, kTurnPasswordSetting); !pass.empty())
      relays.turnPassword = pass;
    calls_->SetDefaultRelays(relays);
  }
  calls_->SetOnConnectionState(
      [this](const std::string& peer, webrtc::ConnectionState state, const std::string& reason) {
        onConnectionState(peer, state, reason);
      });
}

CallFlow::~CallFlow() {
  calls_->SetOnConnectionState(nullptr);
  if (echoStop_) *echoStop_ = true;
  echoTask_.Stop();
  media_.Stop();
  // The windows' handlers and buttons reach this object: they go with it.
  std::vector<QPointer<QWidget>> own;
  for (auto& [peer, parts] : windows_) own.push_back(parts.window);
  for (auto& [peer, window] : ringing_) own.push_back(window);
  own.push_back(echoWindow_);
  for (auto& w : own)
    if (auto* window = static_cast<ClosingWindow*>(w.data())) {
      window->forgetCloseHandler();
      delete window;
    }
  for (auto& [peer, parts] : windows_) app_.CallWindows.erase(peer);
  for (auto& [peer, timer] : fileSessions_) delete timer.data();
  calls_.reset();  // ends every session
}

void CallFlow::postUi(std::weak_ptr<CallFlow> weak, std::function<void(CallFlow&)> fn) {
  QMetaObject::invokeMethod(
      qApp,
      [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
      },
      Qt::QueuedConnection);
}

void CallFlow::send(const std::string& type, const std::string& peer, const std::string& sdp,
                    const std::string& candidate) {
  protocol::VuruzMessage m;
  m.Type = type;
  m.Sender = links_.username();
  m.Recipient = peer;
  m.SDP = sdp;
  m.Candidate = candidate;
  links_.send(std::move(m));
}

webrtc::CallStack::CandidateCallback CallFlow::candidateSender(const std::string& peer) {
  // Runs on the stack's threads: it uses the links only, never the flow.
  return [links = links_, peer](const std::string& candidate) {
    protocol::VuruzMessage m;
    m.Type = "ice_candidate";
    m.Sender = links.username();
    m.Recipient = peer;
    m.Candidate = candidate;
    links.send(std::move(m));
  };
}

webrtc::Configuration CallFlow::toConfiguration(const CallConfiguration& configuration) const {
  webrtc::Configuration c;
  for (const auto& s : configuration.iceServers)
    c.iceServers.push_back({s.urls, s.username, s.credential});
  return c;
}

std::string CallFlow::avatarOf(const std::string& peer) const {
  if (!app_.Contacts) return {};
  for (const auto& f : app_.Contacts->friends())
    if (f.Username == peer) return f.Avatar;
  return {};
}

// ---- placing a call ----

void CallFlow::StartCall(const std::string& peer, bool withVideo) {
  if (peer.empty() || placing_.count(peer) != 0) return;
  if (auto it = windows_.find(peer); it != windows_.end()) {
    if (!it->second.ended || !it->second.window) return;
    it->second.window->close();  // the last call only still says why it ended
  }
  // A session of files only gives way to the call.
  if (fileSessions_.count(peer) != 0) endFileSession(peer);
  placing_.insert(peer);
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, calls = calls_, peer, config, onCandidate, withVideo] {
    auto offer = calls->CreateOffer(peer, onCandidate, config);
    if (!offer.ok()) Logf("CreateOffer failed: %s", offer.error.c_str());
    postUi(weak, [peer, offer, withVideo](CallFlow& flow) {
      flow.placing_.erase(peer);
      if (!offer.ok()) {
        // Nothing went out; the window only says why.
        flow.openCallWindow(peer, "Calling...");
        flow.endWithReason(peer, "Could not start the call: " + offer.error, {}, false);
        return;
      }
      flow.send("call_offer", peer, offer.description);
      flow.links_.playSound("CallOutgoing.wav");
      flow.openCallWindow(peer, "Calling...");
      auto it = flow.windows_.find(peer);
      if (it == flow.windows_.end()) return;
      CallWindowParts& parts = it->second;
      parts.outgoing = true;
      parts.caller = true;  // this side renews a lost path
      if (!parts.counting) {
        // Nobody answers: the call ends on its own instead of ringing forever.
        auto* ring = new QTimer(parts.window);
        ring->setSingleShot(true);
        parts.ringTimer = ring;
        std::weak_ptr<CallFlow> weakFlow = flow.weak_from_this();
        QObject::connect(ring, &QTimer::timeout, parts.window, [weakFlow, peer] {
          if (auto f = weakFlow.lock()) f->endWithReason(peer, "No answer", "No answer", true);
        });
        ring->start(flow.options_.ringTimeout);
      }
      if (withVideo) flow.setVideo(peer, true);
    });
  });
}

// ---- the call window ----

void CallFlow::openCallWindow(const std::string& peer, const std::string& statusText) {
  if (auto it = windows_.find(peer); it != windows_.end() && it->second.window) {
    it->second.window->raise();
    return;
  }
  auto* window = new ClosingWindow([this, peer] { onCallWindowClosed(peer); });
  window->setWindowTitle(q("Call: " + peer));
  window->setAccessibleName(q("Call with " + peer));
  window->setFixedSize(300, 450);

  CallWindowParts parts;
  parts.window = window;
  auto* layout = new QVBoxLayout(window);

  // The peer's picture where its video will show, until its first frame arrives.
  auto* stage = new QWidget(window);
  stage->setFixedSize(280, 210);
  auto* stack = new QStackedLayout(stage);
  stack->setStackingMode(QStackedLayout::StackAll);
  parts.remoteVideo = std::make_shared<VideoPreview>(QSize(280, 210));
  auto* remote = parts.remoteVideo->Container();
  remote->setParent(stage);
  remote->setAccessibleName(QStringLiteral("Remote video"));
  auto* avatarBox = new QWidget(stage);
  auto* avatarLayout = new QHBoxLayout(avatarBox);
  auto* avatar =
      ui::NewAvatarWithStatus(QStringLiteral("Online"), q(avatarOf(peer)), 128, avatarBox);
  avatar->setAccessibleName(q(peer + "'s picture"));
  avatarLayout->addWidget(avatar, 0, Qt::AlignCenter);
  stack->addWidget(remote);
  stack->addWidget(avatarBox);
  avatarBox->raise();
  parts.avatar = avatarBox;
  layout->addWidget(stage, 0, Qt::AlignHCenter);

  auto* localRow = new QHBoxLayout();
  parts.localVideo = std::make_shared<VideoPreview>(QSize(80, 60), options_.camera);
  auto* local = parts.localVideo->Container();
  local->setParent(window);
  local->setFixedSize(80, 60);
  local->setAccessibleName(QStringLiteral("Local video"));
  localRow->addStretch();
  localRow->addWidget(local);
  localRow->addStretch();
  layout->addLayout(localRow);

  parts.status = new QLabel(window);
  parts.status->setTextFormat(Qt::PlainText);
  setStatus(parts, statusText);
  parts.status->setAlignment(Qt::AlignCenter);
  parts.duration = new QLabel(window);
  setStateText(parts.duration, QStringLiteral("Call duration"), QStringLiteral("00:00"));
  parts.duration->setAlignment(Qt::AlignCenter);
  parts.duration->hide();
  layout->addWidget(parts.status);
  layout->addWidget(parts.duration);
  layout->addStretch();

  auto* buttons = new QHBoxLayout();
  parts.mute = button(QStringLiteral("Mute"), "Mute", window);
  // Calls start as voice calls: the camera waits for this button, which names what it does.
  parts.video = button(kStartVideo, "Start Video", window);
  auto* end = button(QStringLiteral("End Call"), "End Call", window);
  end->setProperty("importance", "danger");
  buttons->addWidget(parts.mute);
  buttons->addWidget(parts.video);
  buttons->addWidget(end);
  layout->addLayout(buttons);

  QPointer<QPushButton> mute = parts.mute;
  QObject::connect(parts.mute, &QPushButton::clicked, window, [this, peer, mute] {
    const bool on = mute->text() == QStringLiteral("Mute");
    mute->setText(on ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    calls_->SetMuted(peer, on);
  });
  QObject::connect(parts.video, &QPushButton::clicked, window, [this, peer] {
    auto it = windows_.find(peer);
    if (it != windows_.end()) setVideo(peer, !it->second.cameraOn);
  });
  // The camera's frames go to the peer (at most one per 100 ms, as the channel sends them);
  // the peer's frames show in the remote picture. Both are handled off the UI thread.
  if (auto media = channelMedia_.lock()) {
    std::weak_ptr<webrtc::DataChannelMedia> weakMedia = media;
    parts.localVideo->SetOnFrame([weakMedia, peer](const webrtc::RgbImage& frame) {
      auto m = weakMedia.lock();
      if (!m) return;
      if (std::string e = m->WriteVideoFrame(peer, frame); !e.empty())
        Logf("[Video] send to %s: %s", peer.c_str(), e.c_str());
    });
    std::weak_ptr<VideoPreview> shown = parts.remoteVideo;
    QPointer<QWidget> cover = parts.avatar;
    auto uncovered = std::make_shared<std::atomic<bool>>(false);
    media->OnRemoteVideoFrameFor(peer, [shown, cover, uncovered](const webrtc::RgbImage& frame) {
      if (auto preview = shown.lock()) preview->Show(frame);
      // The picture is the peer's now: the avatar no longer covers its middle.
      if (!uncovered->exchange(true))
        onUi([cover] {
          if (cover) cover->hide();
        });
    });
  }
  QPointer<QWidget> self = window;
  // The close handler tells the peer, once.
  QObject::connect(end, &QPushButton::clicked, window, [this, peer, self] {
    if (auto it = windows_.find(peer); it != windows_.end() && it->second.ticker)
      it->second.ticker->stop();
    if (self) self->close();
  });

  windows_[peer] = parts;
  app_.CallWindows[peer] = window;
  // A session that connected before the window opened (a quick answer) shows so at once.
  if (calls_->StateOf(peer) == webrtc::ConnectionState::Connected)
    onConnectionState(peer, webrtc::ConnectionState::Connected, {});
  window->show();
}

void CallFlow::startDuration(CallWindowParts& parts) {
  if (parts.counting || !parts.window) return;
  parts.counting = true;
  parts.start = std::chrono::steady_clock::now();
  setStateText(parts.duration, QStringLiteral("Call duration"),
               q(FormatDuration(std::chrono::seconds(0))));
  parts.duration->show();
  if (parts.ringTimer) parts.ringTimer->stop();
  parts.answered = true;
  // A child of the window: it stops when the window goes, however it goes.
  auto* ticker = new QTimer(parts.window);
  parts.ticker = ticker;
  QPointer<QLabel> label = parts.duration;
  const auto start = parts.start;
  QObject::connect(ticker, &QTimer::timeout, parts.window, [label, start] {
    setStateText(label, QStringLiteral("Call duration"),
                 q(FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - start))));
  });
  ticker->start(1000);
}

void CallFlow::onConnectionState(const std::string& peer, webrtc::ConnectionState state,
                                 const std::string& reason) {
  if (!onUiThread()) {
    postUi([peer, state, reason](CallFlow& flow) { flow.onConnectionState(peer, state, reason); });
    return;
  }
  using webrtc::ConnectionState;
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window) {
    // A session of files only that failed ends, so the next file opens a new one.
    if ((state == ConnectionState::Failed || state == ConnectionState::Closed) &&
        fileSessions_.count(peer) != 0)
      endFileSession(peer);
    return;
  }
  if (it->second.ended) return;
  CallWindowParts& parts = it->second;
  // A peer that signed out is not coming back: no point waiting for it.
  if ((state == ConnectionState::Failed || state == ConnectionState::Disconnected) &&
      peerOffline(peer)) {
    endOnItsOwn(peer, reason.empty() ? "the connection failed" : reason);
    return;
  }
  if (!parts.recovery)
    parts.recovery = std::make_shared<webrtc::CallRecovery>(parts.caller, options_.recovery);
  applyRecovery(peer, parts.recovery->OnState(state, std::chrono::steady_clock::now()), reason);
}

void CallFlow::applyRecovery(const std::string& peer,
                             const std::vector<webrtc::CallRecovery::Action>& actions,
                             const std::string& reason) {
  using Action = webrtc::CallRecovery::Action;
  for (Action action : actions) {
    auto it = windows_.find(peer);
    if (it == windows_.end() || !it->second.window || it->second.ended) return;
    CallWindowParts& parts = it->second;
    switch (action) {
      case Action::ShowConnected:
        if (parts.recoveryTicker) parts.recoveryTicker->stop();
        setStatus(parts, "Connected P2P");
        startDuration(parts);
        break;
      case Action::ShowReconnecting: {
        setStatus(parts, "Reconnecting…");
        if (!parts.recoveryTicker) {
          auto* ticker = new QTimer(parts.window);
          QObject::connect(ticker, &QTimer::timeout, parts.window,
                           [this, peer] { onRecoveryTick(peer); });
          parts.recoveryTicker = ticker;
        }
        parts.recoveryTicker->start(250);
        break;
      }
      case Action::Restart:
        restartCall(peer);
        break;
      case Action::EndNow:
        endOnItsOwn(peer, reason.empty() ? "the connection failed" : reason);
        return;
      case Action::GiveUp:
        endOnItsOwn(peer, webrtc::CallRecovery::GiveUpReason(peer));
        return;
    }
  }
}

void CallFlow::onRecoveryTick(const std::string& peer) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.recovery) return;
  if (peerOffline(peer)) {
    endOnItsOwn(peer, webrtc::CallRecovery::GiveUpReason(peer));
    return;
  }
  applyRecovery(peer, it->second.recovery->OnTick(std::chrono::steady_clock::now()), {});
}

bool CallFlow::peerOffline(const std::string& peer) const {
  if (!app_.Contacts) return false;
  for (const auto& f : app_.Contacts->friends())
    if (f.Username == peer) return f.Status == "Offline";
  return false;
}

void CallFlow::restartCall(const std::string& peer) {
  Logf("[WebRTC] Renewing the connection with %s", peer.c_str());
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  // The stack has no ICE restart of its own (webrtcbin 1.22 reuses the credentials in every
  // offer), so the call gets a fresh connection; the old one closes once it is made.
  media_.Post([weak, calls = calls_, peer, config, onCandidate] {
    auto offer = calls->CreateOffer(peer, onCandidate, config);
    if (!offer.ok()) {
      Logf("CreateOffer failed: %s", offer.error.c_str());
      return;
    }
    postUi(weak, [peer, offer](CallFlow& flow) {
      // A window closed meanwhile queued its EndCall after this offer: nothing to send.
      auto it = flow.windows_.find(peer);
      if (it == flow.windows_.end() || it->second.ended) return;
      flow.send("call_restart", peer, offer.description);
    });
  });
}

void CallFlow::endOnItsOwn(const std::string& peer, const std::string& reason) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || it->second.ended) return;
  if (it->second.recoveryTicker) it->second.recoveryTicker->stop();
  // The peer is unreachable: end the call on this side and tell the peer, in case it still
  // hears us.
  endWithReason(peer, "Call ended: " + reason, "Call failed", true);
  // No longer the peer's call window: a "call_end" from the peer must not close it before the
  // reason could be read.
  app_.CallWindows.erase(peer);
}

void CallFlow::setStatus(CallWindowParts& parts, const std::string& text) {
  setStateText(parts.status, QStringLiteral("Call status"), q(text));
}

void CallFlow::setVideo(const std::string& peer, bool on) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || it->second.ended) return;
  CallWindowParts& parts = it->second;
  auto media = channelMedia_.lock();
  if (on) {
    if (parts.cameraUsed) {
      // A camera once stopped stays stopped: a fresh preview takes the old one's place.
      auto fresh = std::make_shared<VideoPreview>(QSize(80, 60), options_.camera);
      QWidget* old = parts.localVideo->Container();
      QWidget* now = fresh->Container();
      now->setFixedSize(80, 60);
      now->setAccessibleName(QStringLiteral("Local video"));
      if (QLayoutItem* item = parts.window->layout()->replaceWidget(old, now)) delete item;
      old->hide();
      old->deleteLater();
      parts.localVideo = fresh;
    }
    if (media) {
      std::weak_ptr<webrtc::DataChannelMedia> weakMedia = media;
      parts.localVideo->SetOnFrame([weakMedia, peer](const webrtc::RgbImage& frame) {
        auto m = weakMedia.lock();
        if (!m) return;
        if (std::string e = m->WriteVideoFrame(peer, frame); !e.empty())
          Logf("[Video] send to %s: %s", peer.c_str(), e.c_str());
      });
      if (std::string e = media->AddVideoTrack(peer); !e.empty())
        Logf("AddVideoTrack failed: %s (video disabled)", e.c_str());
    }
    parts.localVideo->Start();
    parts.cameraUsed = true;
  } else {
    if (media) media->EnableVideo(peer, false);
    parts.localVideo->StopPreview();
  }
  parts.cameraOn = on;
  if (parts.video) {
    parts.video->setText(on ? kStopVideo : kStartVideo);
    parts.video->setAccessibleName(parts.video->text());
  }
}

void CallFlow::endWithReason(const std::string& peer, const std::string& why,
                             const std::string& outcome, bool sendEnd) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || it->second.ended) return;
  CallWindowParts& parts = it->second;
  parts.ended = true;
  parts.outcome = outcome;
  setStatus(parts, why);
  if (parts.ticker) parts.ticker->stop();
  if (parts.ringTimer) parts.ringTimer->stop();
  if (parts.mute) parts.mute->setEnabled(false);
  if (parts.video) parts.video->setEnabled(false);
  if (parts.localVideo) parts.localVideo->StopPreview();
  if (sendEnd) send("call_end", peer);
  endSession(peer);
  QPointer<QWidget> window = parts.window;
  QTimer::singleShot(options_.endedWindowLinger, window, [window] {
    if (window) window->close();
  });
}

void CallFlow::endSession(const std::string& peer) {
  app_.Shell.callSessionEnded(peer);
  media_.Post([calls = calls_, peer] { calls->EndCall(peer); });
}

void CallFlow::onCallWindowClosed(const std::string& peer) {
  std::string line;
  bool ended = false;
  if (auto it = windows_.find(peer); it != windows_.end()) {
    CallWindowParts& parts = it->second;
    ended = parts.ended;
    if (parts.counting) {
      line = "Call, " + spokenLength(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - parts.start));
    } else if (!parts.outcome.empty()) {
      line = parts.outcome;
    } else if (parts.outgoing) {
      line = "Cancelled call";
    } else if (parts.answered) {
      line = "Call ended before it connected";
    }
    if (parts.localVideo) parts.localVideo->StopPreview();
  }
  if (auto media = channelMedia_.lock()) media->OnRemoteVideoFrameFor(peer, {});
  windows_.erase(peer);
  if (auto it = app_.CallWindows.find(peer); it != app_.CallWindows.end())
    app_.CallWindows.erase(it);
  if (!ended) {
    send("call_end", peer);
    endSession(peer);
  }
  if (!line.empty()) noteCall(peer, line);
}

void CallFlow::noteCall(const std::string& peer, const std::string& text) {
  if (app_.DB) store::InsertCallNote(*app_.DB, peer, text);
  if (app_.Conversations) app_.Conversations->addSystemLine(peer, q(text));
  app_.Shell.refreshSidebar();
}

void CallFlow::noteMissedCall(const std::string& peer) {
  const std::string text = "Missed call from " + peer;
  noteCall(peer, text);
  app_.notify("Missed call", text);
}

void CallFlow::OnAnswered(const std::string& peer) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || it->second.ended) return;
  CallWindowParts& parts = it->second;
  parts.answered = true;
  if (parts.ringTimer) parts.ringTimer->stop();
  if (!parts.counting) setStatus(parts, "Connecting...");
}

void CallFlow::OnCallRejected(const std::string& peer) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || it->second.ended || it->second.counting) {
    OnCallEnded(peer);
    return;
  }
  endWithReason(peer, peer + " declined the call", "Declined", false);
}

bool CallFlow::OnCallError(const std::string& error) {
  // The server names no peer: the error belongs to a call still waiting for its answer, the
  // one whose name it starts with when several wait.
  std::vector<std::string> waiting;
  for (const auto& [peer, parts] : windows_)
    if (parts.window && parts.outgoing && !parts.answered && !parts.ended) waiting.push_back(peer);
  auto named = [&](const std::string& peer) { return error.rfind(peer + " ", 0) == 0; };
  std::string target;
  for (const auto& peer : waiting)
    if (named(peer)) target = peer;
  if (target.empty() && waiting.size() == 1) target = waiting.front();
  if (target.empty()) {
    // A file session the server could not deliver ends, so the next file tries afresh.
    for (const auto& [peer, timer] : fileSessions_)
      if (named(peer)) {
        endFileSession(peer);
        break;
      }
    return false;
  }
  endWithReason(target, error, "Call failed: " + error, false);
  return true;
}

// ---- sessions of files only ----

void CallFlow::watchFileSession(const std::string& peer) {
  auto& timer = fileSessions_[peer];
  if (!timer) {
    timer = new QTimer();
    timer->setSingleShot(true);
    std::weak_ptr<CallFlow> weak = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, timer, [weak, peer] {
      if (auto f = weak.lock()) f->endFileSession(peer);
    });
  }
  timer->start(options_.fileSessionIdle);
}

void CallFlow::NoteFileActivity(const std::string& peer) {
  if (auto it = fileSessions_.find(peer); it != fileSessions_.end() && it->second)
    it->second->start(options_.fileSessionIdle);
}

void CallFlow::endFileSession(const std::string& peer) {
  auto it = fileSessions_.find(peer);
  if (it == fileSessions_.end()) return;
  if (it->second) it->second->deleteLater();
  fileSessions_.erase(it);
  Logf("[WebRTC] Ended the file session with %s", peer.c_str());
  send("call_end", peer);
  endSession(peer);
}

// ---- being rung ----

void CallFlow::OnCallOffer(const std::string& peer, const std::string& sdp,
                           const CallConfiguration& configuration) {
  // The stack starts while the dialog rings, so answering does not wait for it.
  calls_->Prepare();
  // An offer without audio is a peer that wants to send a file, not a call.
  if (webrtc::IsDataOnlyOffer(sdp)) {
    answerDataSession(peer, sdp, configuration);
    return;
  }
  showIncomingCallDialog(peer, sdp, configuration);
}

void CallFlow::OnCallRestart(const std::string& peer, const std::string& sdp) {
  // Only the callee of a call in progress takes one; it never rings.
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || it->second.ended || it->second.caller ||
      webrtc::IsDataOnlyOffer(sdp)) {
    Logf("Ignored a renewed connection from %s: no call in progress with them", peer.c_str());
    return;
  }
  // Each one costs a pipeline and a handshake: a peer gets one a second at most (ours come
  // seconds apart).
  const auto now = std::chrono::steady_clock::now();
  if (now - it->second.lastRenewal < std::chrono::seconds(1)) {
    Logf("Ignored a renewed connection from %s: too soon after the last", peer.c_str());
    return;
  }
  it->second.lastRenewal = now;
  Logf("[WebRTC] %s renews the connection of the call", peer.c_str());
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, calls = calls_, peer, sdp, config, onCandidate] {
    auto answer = calls->HandleOffer(peer, sdp, onCandidate, config);
    if (!answer.ok()) {
      Logf("HandleOffer failed: %s", answer.error.c_str());
      return;
    }
    postUi(weak, [peer, answer](CallFlow& flow) {
      if (flow.windows_.count(peer) == 0) return;  // hung up meanwhile; its EndCall follows
      flow.send("call_answer", peer, answer.description);
    });
  });
}

void CallFlow::PrepareMedia() {
  calls_->Prepare();
}

// ---- files without a call ----

void CallFlow::OpenDataSession(const std::string& peer,
                               std::function<void(const std::string&)> done) {
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, peer, config, onCandidate, done] {
    auto self = weak.lock();
    if (!self) return;
    auto offer =
        self->calls_->CreateOffer(peer, onCandidate, config, webrtc::SessionMedia::DataOnly);
    if (!offer.ok()) Logf("CreateOffer failed: %s", offer.error.c_str());
    self->postUi([peer, offer, done](CallFlow& flow) {
      if (offer.ok()) {
        flow.send("call_offer", peer, offer.description);
        flow.watchFileSession(peer);
      } else {
        flow.endSession(peer);
      }
      if (done) done(offer.error);
    });
  });
}

void CallFlow::answerDataSession(const std::string& peer, const std::string& sdp,
                                 const CallConfiguration& configuration) {
  const auto friends = app_.Contacts ? app_.Contacts->friends() : std::vector<FriendInfo>{};
  const bool friendOf = std::any_of(friends.begin(), friends.end(),
                                    [&](const auto& f) { return f.Username == peer; });
  // Only friends may open one, and never in place of a call in progress with them.
  if (!friendOf || windows_.count(peer) != 0 || ringing_.count(peer) != 0) {
    Logf("Ignored a file session from %s", peer.c_str());
    return;
  }
  const auto config = toConfiguration(configuration);
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, peer, sdp, config, onCandidate] {
    auto self = weak.lock();
    if (!self) return;
    auto answer = self->calls_->HandleOffer(peer, sdp, onCandidate, config);
    if (!answer.ok()) {
      Logf("HandleOffer failed: %s", answer.error.c_str());
      return;
    }
    self->postUi([peer, answer](CallFlow& flow) {
      flow.send("call_answer", peer, answer.description);
      flow.watchFileSession(peer);
    });
  });
}

void CallFlow::showIncomingCallDialog(const std::string& peer, const std::string& sdp,
                                      const CallConfiguration& configuration) {
  if (!app_.MainWindow) return;
  // One call at a time: a second caller is declined instead of replacing the call in progress.
  // A window that only still says why its call ended does not count.
  const auto inCall = [](const auto& w) { return w.second.window && !w.second.ended; };
  const bool busy = std::any_of(windows_.begin(), windows_.end(),
                                [&](const auto& w) { return w.first != peer && inCall(w); }) ||
                    std::any_of(ringing_.begin(), ringing_.end(),
                                [&](const auto& r) { return r.first != peer && r.second; });
  const auto own = windows_.find(peer);
  if (busy || (own != windows_.end() && inCall(*own))) {
    Logf("Declined a call from %s: already in a call", peer.c_str());
    send("call_reject", peer);
    return;
  }
  if (own != windows_.end() && own->second.window) own->second.window->close();
  if (auto it = ringing_.find(peer); it != ringing_.end() && it->second) {
    // The caller offered again: ring with the new offer.
    static_cast<ClosingWindow*>(it->second.data())->fate = ClosingWindow::Fate::Replaced;
    it->second->close();
  }
  if (fileSessions_.count(peer) != 0) {
    // The call's session takes the place of the one for files.
    if (fileSessions_[peer]) fileSessions_[peer]->deleteLater();
    fileSessions_.erase(peer);
  }
  links_.playSound("CallIncoming.wav");  // the one ring of this call

  auto* window = new ClosingWindow(nullptr);
  window->setWindowTitle(QStringLiteral("Incoming Call"));
  window->setAccessibleName(q("Incoming call from " + peer));
  window->setFixedSize(350, 500);
  auto overlay = std::make_shared<ui::CallOverlay>();
  overlay->PeerName = q(peer);
  overlay->AvatarPath = q(avatarOf(peer));
  overlay->IsIncoming = true;
  QPointer<QWidget> self = window;
  const auto config = toConfiguration(configuration);
  auto answering = std::make_shared<bool>(false);
  auto statusLine = std::make_shared<QPointer<QLabel>>();
  overlay->OnAnswer = [this, peer, sdp, config, self, answering, statusLine] {
    if (*answering) return;
    *answering = true;
    auto onCandidate = candidateSender(peer);
    std::weak_ptr<CallFlow> weak = weak_from_this();
    media_.Post(
        [weak, calls = calls_, peer, sdp, config, onCandidate, self, answering, statusLine] {
          auto answer = calls->HandleOffer(peer, sdp, onCandidate, config);
          if (!answer.ok()) Logf("HandleOffer failed: %s", answer.error.c_str());
          postUi(weak, [peer, answer, self, answering, statusLine](CallFlow& f) {
            *answering = false;
            if (!answer.ok()) {
              // The window stays and says why: answer again or reject.
              setStateText(*statusLine, QStringLiteral("Call status"),
                           q("Could not answer: " + answer.error));
              return;
            }
            if (!self) {
              // The caller hung up while the answer was made.
              f.endSession(peer);
              return;
            }
            f.send("call_answer", peer, answer.description);
            if (f.windows_.count(peer) == 0) f.openCallWindow(peer, "Connecting...");
            if (auto it = f.windows_.find(peer); it != f.windows_.end()) it->second.answered = true;
            static_cast<ClosingWindow*>(self.data())->fate = ClosingWindow::Fate::Answered;
            self->close();
          });
        });
  };
  // Reject and the window's close control both decline (the close handler does it).
  overlay->OnReject = [self] {
    if (self) self->close();
  };
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(overlay->Render(window));
  *statusLine = overlay->status;
  if (overlay->status)
    overlay->status->setAccessibleName(QStringLiteral("Call status: ") + overlay->status->text());
  // However the window goes, the pulse stops and the peer is no longer ringing.
  QObject::connect(window, &QObject::destroyed, [overlay] { overlay->StopAnim(); });
  window->setCloseHandler([this, peer, window, overlay] {
    overlay->StopAnim();
    if (auto it = ringing_.find(peer); it != ringing_.end() && it->second == window)
      ringing_.erase(it);
    switch (window->fate) {
      case ClosingWindow::Fate::Undecided:
        send("call_reject", peer);
        noteCall(peer, "Declined");
        break;
      case ClosingWindow::Fate::Missed:
        noteMissedCall(peer);
        break;
      default:
        break;
    }
  });
  // Nobody answers here: the call counts as missed (the caller gives up at the same time).
  QPointer<ClosingWindow> ringingWindow = window;
  QTimer::singleShot(options_.ringTimeout, window, [ringingWindow] {
    if (!ringingWindow) return;
    ringingWindow->fate = ClosingWindow::Fate::Missed;
    ringingWindow->close();
  });
  ringing_[peer] = window;
  window->show();
}

std::string CallFlow::HandleAnswer(const std::string& peer, const std::string& sdp) {
  // Applying a description waits for the stack; the dispatcher must not.
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, calls = calls_, peer, sdp] {
    if (std::string e = calls->HandleAnswer(peer, sdp); !e.empty()) {
      LogLine(e);
      return;
    }
    postUi(weak, [peer](CallFlow& flow) { flow.OnAnswered(peer); });
  });
  return {};
}

std::string CallFlow::AddICECandidate(const std::string& peer, const std::string& candidate) {
  return calls_->AddICECandidate(peer, candidate);
}

void CallFlow::OnCallEnded(const std::string& peer) {
  // The caller gave up while this side still rings: a missed call.
  if (auto it = ringing_.find(peer); it != ringing_.end()) {
    QPointer<QWidget> window = it->second;
    ringing_.erase(it);
    if (window) {
      static_cast<ClosingWindow*>(window.data())->fate = ClosingWindow::Fate::Missed;
      window->close();
    }
  }
  if (auto it = fileSessions_.find(peer); it != fileSessions_.end()) {
    if (it->second) it->second->deleteLater();
    fileSessions_.erase(it);
  }
  auto it = windows_.find(peer);
  if (it == windows_.end()) {
    // A session without a window (answer still being made, files only) ends too.
    endSession(peer);
    return;
  }
  // The peer hung up: the window closes without answering back.
  if (!it->second.ended) {
    it->second.ended = true;
    endSession(peer);
  }
  if (QPointer<QWidget> window = it->second.window) window->close();
}

void CallFlow::SetTurn(const protocol::TurnConfig& turn) {
  calls_->SetTurnConfig(turn);
}

// ---- echo sound test ----

void CallFlow::showEchoCallDialog() {
  if (echoWindow_) {
    echoWindow_->raise();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  echoStop_ = stop;
  auto* window = new ClosingWindow([stop] { *stop = true; });
  window->setWindowTitle(QStringLiteral("Velto Echo Service"));
  window->setAccessibleName(QStringLiteral("Velto Echo Service"));
  window->resize(350, 450);
  window->setStyleSheet(QStringLiteral("background: white;"));
  auto* layout = new QVBoxLayout(window);
  layout->addStretch();
  auto* avatar = ui::NewAvatarWithStatus(QStringLiteral("Online"), QString(), 120, window);
  avatar->setAccessibleName(QStringLiteral("Echo service picture"));
  layout->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* welcome =
      new QLabel(QStringLiteral("Welcome to the Velto Echo Sound Test Service."), window);
  welcome->setAlignment(Qt::AlignCenter);
  welcome->setWordWrap(true);
  QFont bold = welcome->font();
  bold.setBold(true);
  welcome->setFont(bold);
  layout->addWidget(welcome);
  auto* status = new QLabel(window);
  setStateText(status, QStringLiteral("Echo status"), QStringLiteral("Connected..."));
  status->setAlignment(Qt::AlignCenter);
  layout->addWidget(status, 0, Qt::AlignHCenter);
  layout->addStretch();
  auto* end = button(QStringLiteral("End Call"), "End Call", window);
  end->setIcon(window->style()->standardIcon(QStyle::SP_DialogCancelButton));
  QPointer<QWidget> self = window;
  QObject::connect(end, &QPushButton::clicked, window, [self] {
    if (self) self->close();
  });
  layout->addWidget(end);
  echoWindow_ = window;
  echoStatus_ = status;
  window->show();

  const std::string source = options_.media.captureSource.empty() && app_.DB
                                 ? ChosenMicrophone(app_)
                                 : options_.media.captureSource;
  const std::string sink = options_.media.playbackSink;
  const auto greeting = options_.echoGreeting, recording = options_.echoRecording;
  std::weak_ptr<CallFlow> weak = weak_from_this();
  auto setStatus = [weak, self](const char* text) {
    postUi(weak, [self, text = QString::fromUtf8(text)](CallFlow& f) {
      if (self && f.echoStatus_) setStateText(f.echoStatus_, QStringLiteral("Echo status"), text);
    });
  };
  auto play = [links = links_](const char* cue) { links.playSound(cue); };
  echoTask_.Post([=] {
    auto wait = [&](std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (!*stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    play("EchoGreeting.wav");
    wait(greeting);
    if (*stop) return;
    setStatus("Recording: 10s remaining...");
    play("Beep.wav");
    auto take = audio::RecordMicrophone(source, recording, *stop);
    if (!take.error.empty()) Logf("[audio] echo test recording: %s", take.error.c_str());
    if (*stop) return;
    play("Beep.wav");
    setStatus("Playing back your message...");
    if (std::string e = audio::PlayToSpeaker(sink, take.samples, *stop); !e.empty())
      Logf("[audio] echo test playback: %s", e.c_str());
    postUi(weak, [self](CallFlow&) {
      if (self) self->close();
    });
  });
}

// ---- for the test driver ----

std::string CallFlow::StatusText(const std::string& peer) const {
  auto it = windows_.find(peer);
  return it != windows_.end() && it->second.status ? it->second.status->text().toStdString() : "";
}

std::string CallFlow::DurationText(const std::string& peer) const {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.duration || it->second.duration->isHidden()) return "";
  return it->second.duration->text().toStdString();
}

std::map<std::string, QPointer<QWidget>> CallFlow::Windows() const {
  std::map<std::string, QPointer<QWidget>> out;
  for (const auto& [peer, parts] : windows_)
    if (parts.window) out[peer] = parts.window;
  return out;
}

bool CallFlow::CameraOn(const std::string& peer) const {
  auto it = windows_.find(peer);
  return it != windows_.end() && it->second.cameraOn;
}

std::set<std::string> CallFlow::Ringing() const {
  std::set<std::string> out;
  for (const auto& [peer, window] : ringing_)
    if (window) out.insert(peer);
  return out;
}

std::string CallFlow::EchoStatus() const {
  return echoWindow_ && echoStatus_ ? echoStatus_->text().toStdString() : "";
}

std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options) {
  auto flow = std::make_shared<CallFlow>(app, std::move(options));
  app.SetCallService(flow);
  std::weak_ptr<CallFlow> weak = flow;
  app.Shell.startCall = [weak](const std::string& peer) {
    if (auto f = weak.lock()) f->StartCall(peer);
  };
  app.Shell.startVideoCall = [weak](const std::string& peer) {
    if (auto f = weak.lock()) f->StartCall(peer, true);
  };
  app.Shell.startEchoTest = [weak] {
    if (auto f = weak.lock()) f->showEchoCallDialog();
  };
  return flow;
}

}  // namespace velto::app
