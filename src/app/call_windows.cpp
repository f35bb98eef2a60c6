/*
 * Puts one-to-one calls, data-only sessions and an echo test on top of a ModuleCallStack. Slow
 * stack work, such as making an offer or an answer, is posted to media_, and its result comes back
 * to the UI thread through postUi, which drops it once the flow is gone. windows_ holds the open
 * calls, ringing_ the incoming dialogs and placing_ the peers whose offer is still being made;
 * these decide whether a call is opened, declined or ignored. Connection changes drive the status
 * text and the duration counter. Closing a call window removes its entries and ends the session.
 */
#include "app/call_windows.hpp"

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
#include "app/settings_window.hpp"
#include "app/velto_app.hpp"
#include "app/video_preview.hpp"
#include "chat/audio/echo_test.hpp"
#include "chat/webrtc/data_channel_media.hpp"
#include "chat/webrtc/module_call_stack.hpp"
#include "chat/webrtc/offer_kind.hpp"
#include "common/log.hpp"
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
  // The window deletes itself after it closes, so code that may run later holds it through a
  // QPointer, which then turns null.
  explicit ClosingWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    setAttribute(Qt::WA_DeleteOnClose);
  }
  void setCloseHandler(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  void forgetCloseHandler() { onClose_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The handler is moved into a local first, so it and the peer name it captured stay alive
    // until it returns. A window made without a handler, or told to forget it, simply closes.
    if (auto handler = std::move(onClose_)) handler();
    // A moved-from std::function is left in an unspecified state, so it is emptied here; a second
    // close event then reports nothing.
    onClose_ = nullptr;
    event->accept();
  }

 private:
  std::function<void()> onClose_;
};

// The accessible name is separate from the text because the mute and video buttons change their
// text on each click, while the name read out stays the same.
QPushButton* button(const QString& text, const char* accessible, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(QString::fromUtf8(accessible));
  return b;
}

}  // namespace

std::string CallFlow::FormatDuration(std::chrono::seconds elapsed) {
  // A negative span is raised to 0 and shows 00:00. Minutes are not folded into hours: 3725
  // seconds gives 3725 / 60 = 62 and 3725 % 60 = 5, so 62:05.
  const long long total = std::max<long long>(0, elapsed.count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
  return text;
}

CallFlow::CallFlow(VeltoApp& app, CallFlowOptions options)
    : app_(app), links_(app.callLinks()), options_(std::move(options)) {
  // Changes go into a copy. options_.media keeps an empty captureSource, which lets the echo test
  // look the microphone up again each time it opens, while the stack gets the choice made here.
  auto media = options_.media;
  if (media.captureSource.empty() && app_.DB) media.captureSource = ChosenMicrophone(app_);
  // The setting can only turn the two filters off; when it is on, the values passed in the options
  // stay as they are.
  if (app_.DB && !EchoCancellationOn(app_)) media.echoCancellation = media.noiseSuppression = false;
  calls_ = std::make_shared<webrtc::ModuleCallStack>(media);
  if (app_.DB) {
    webrtc::BuiltInRelays relays;
    // An empty setting leaves the default of relays in place, so the user name and the password
    // can be overridden independently.
    if (auto user = store::ReadSetting(*app_.DB, kTurnUserSetting); !user.empty())
      relays.turnUsername = user;
    if (auto pass = store::ReadSetting(*app_.DB, kTurnPasswordSetting); !pass.empty())
      relays.turnPassword = pass;
    calls_->SetDefaultRelays(relays);
  }
  // The callback captures a bare this, so it must not outlive the flow; the destructor removes it
  // before doing anything else.
  calls_->SetOnConnectionState(
      [this](const std::string& peer, webrtc::ConnectionState state, const std::string& reason) {
        onConnectionState(peer, state, reason);
      });
}

CallFlow::~CallFlow() {
  // The order matters: the stack stops reporting first, then both workers are stopped, and only
  // then do the windows and their map entries go. Setting the echo flag before echoTask_.Stop()
  // lets a test that is waiting leave its loop after about 20 ms.
  calls_->SetOnConnectionState(nullptr);
  if (echoStop_) *echoStop_ = true;
  echoTask_.Stop();
  media_.Stop();
  // The windows' handlers and buttons reach this object: they go with it.
  std::vector<QPointer<QWidget>> own;
  for (auto& [peer, parts] : windows_) own.push_back(parts.window);
  for (auto& [peer, window] : ringing_) own.push_back(window);
  own.push_back(echoWindow_);
  // The cast holds because whatever is stored in windows_, ringing_ and echoWindow_ was created as
  // a ClosingWindow; a plain QWidget must not be put there. Windows that are already deleted read
  // as null and are skipped.
  for (auto& w : own)
    if (auto* window = static_cast<ClosingWindow*>(w.data())) {
      window->forgetCloseHandler();
      delete window;
    }
  for (auto& [peer, parts] : windows_) app_.CallWindows.erase(peer);
  calls_.reset();  // ends every session
}

// fn goes through the event queue even when the caller is already on the UI thread, so it never
// runs inside the caller. The weak pointer is locked at delivery: a flow destroyed in between
// means fn is dropped, and a living one is held until fn returns.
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

// The result is empty when there is no contact service or the peer is not among the friends; the
// windows then build the avatar with an empty picture path.
std::string CallFlow::avatarOf(const std::string& peer) const {
  if (!app_.Contacts) return {};
  for (const auto& f : app_.Contacts->friends())
    if (f.Username == peer) return f.Avatar;
  return {};
}

// ---- placing a call ----

void CallFlow::StartCall(const std::string& peer) {
  // The window appears only after the offer is made, so placing_ covers the gap: a second click on
  // the same peer finds it there and returns instead of making another offer.
  if (peer.empty() || windows_.count(peer) != 0 || placing_.count(peer) != 0) return;
  placing_.insert(peer);
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  // The job holds its own reference to the stack, so the stack outlives the flow if need be until
  // the offer is made. The flow itself is reached only through weak, on the UI thread.
  media_.Post([weak, calls = calls_, peer, config, onCandidate] {
    auto offer = calls->CreateOffer(peer, onCandidate, config);
    if (!offer.ok()) Logf("CreateOffer failed: %s", offer.error.c_str());
    postUi(weak, [peer, offer](CallFlow& flow) {
      // Cleared on failure as well as on success; a peer left in placing_ could not be called
      // again.
      flow.placing_.erase(peer);
      if (!offer.ok()) return;
      // A video track that cannot be added is only logged: the offer still goes out and the window
      // opens.
      if (auto media = flow.channelMedia_.lock())
        if (std::string e = media->AddVideoTrack(peer); !e.empty())
          Logf("AddVideoTrack failed: %s (video disabled)", e.c_str());
      flow.send("call_offer", peer, offer.description);
      flow.links_.playSound("CallOutgoing.wav");
      flow.openCallWindow(peer, "Calling...");
    });
  });
}

// ---- the call window ----

void CallFlow::openCallWindow(const std::string& peer, const std::string& statusText) {
  // One window per peer: a second request brings the open one to the front and leaves its status
  // text alone.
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

  // The peer's picture over where its video would show.
  auto* stage = new QWidget(window);
  stage->setFixedSize(280, 210);
  auto* stack = new QStackedLayout(stage);
  // StackAll keeps both pages visible at once; the default mode would show only the current one.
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

  parts.status = new QLabel(q(statusText), window);
  // The status may include a failure reason passed in by the stack, so it is shown literally and
  // not read as rich text.
  parts.status->setTextFormat(Qt::PlainText);
  parts.status->setAccessibleName(QStringLiteral("Call status"));
  parts.status->setAlignment(Qt::AlignCenter);
  parts.duration = new QLabel(QStringLiteral("00:00"), window);
  parts.duration->setAccessibleName(QStringLiteral("Call duration"));
  parts.duration->setAlignment(Qt::AlignCenter);
  // Hidden until startDuration shows it at the first Connected; DurationText relies on this to
  // return an empty text before then.
  parts.duration->hide();
  layout->addWidget(parts.status);
  layout->addWidget(parts.duration);
  layout->addStretch();

  auto* buttons = new QHBoxLayout();
  parts.mute = button(QStringLiteral("Mute"), "Mute", window);
  parts.video = button(QStringLiteral("Video On"), "Video", window);
  auto* end = button(QStringLiteral("End Call"), "End Call", window);
  end->setProperty("importance", "danger");
  buttons->addWidget(parts.mute);
  buttons->addWidget(parts.video);
  buttons->addWidget(end);
  layout->addLayout(buttons);

  QPointer<QPushButton> mute = parts.mute, video = parts.video;
  QObject::connect(parts.mute, &QPushButton::clicked, window, [this, peer, mute] {
    // The button's text is the only record of the mute state. At "Mute" a click gives on = true,
    // changes the text to "Unmute" and mutes the peer's session; the next click reverses both.
    // Rewording the label means changing the comparison too.
    const bool on = mute->text() == QStringLiteral("Mute");
    mute->setText(on ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    calls_->SetMuted(peer, on);
  });
  // The label names the state video is in, not the action.
  QObject::connect(parts.video, &QPushButton::clicked, window, [this, peer, video] {
    // Traced from the start: the label reads "Video On", so wasOn is true, the label becomes
    // "Video Off" and EnableVideo gets false. The next click finds "Video Off" and passes true.
    const bool wasOn = video->text() == QStringLiteral("Video On");
    video->setText(wasOn ? QStringLiteral("Video Off") : QStringLiteral("Video On"));
    if (auto media = channelMedia_.lock()) media->EnableVideo(peer, !wasOn);
  });
  // The camera's frames go to the peer (at most one per 100 ms, as the channel sends them);
  // the peer's frames show in the remote picture. Both are handled off the UI thread.
  if (auto media = channelMedia_.lock()) {
    // Both frame handlers hold their target weakly, since frames can arrive on other threads after
    // the window or the media channel is gone; such frames are dropped.
    std::weak_ptr<webrtc::DataChannelMedia> weakMedia = media;
    parts.localVideo->SetOnFrame([weakMedia, peer](const webrtc::RgbImage& frame) {
      auto m = weakMedia.lock();
      if (!m) return;
      if (std::string e = m->WriteVideoFrame(peer, frame); !e.empty())
        Logf("[Video] send to %s: %s", peer.c_str(), e.c_str());
    });
    std::weak_ptr<VideoPreview> shown = parts.remoteVideo;
    media->OnRemoteVideoFrameFor(peer, [shown](const webrtc::RgbImage& frame) {
      if (auto preview = shown.lock()) preview->Show(frame);
    });
  }
  // Started after the frame handler is set, so the first frames already have somewhere to go.
  parts.localVideo->Start();
  QPointer<QWidget> self = window;
  QObject::connect(end, &QPushButton::clicked, window, [this, peer, self] {
    if (auto it = windows_.find(peer); it != windows_.end() && it->second.ticker)
      it->second.ticker->stop();
    send("call_end", peer);
    if (self) self->close();
  });

  // The entry must exist before the StateOf check below, because onConnectionState looks the peer
  // up in windows_ and does nothing without it.
  windows_[peer] = parts;
  app_.CallWindows[peer] = window;
  // A session that connected before the window opened (a quick answer) shows so at once.
  if (calls_->StateOf(peer) == webrtc::ConnectionState::Connected)
    onConnectionState(peer, webrtc::ConnectionState::Connected, {});
  window->show();
}

void CallFlow::startDuration(CallWindowParts& parts) {
  // Connected can arrive again after a reconnect. The counting flag then keeps the first start
  // time and the running ticker, so the duration covers the whole call and no second timer is
  // made.
  if (parts.counting || !parts.window) return;
  parts.counting = true;
  parts.start = std::chrono::steady_clock::now();
  parts.duration->setText(q(FormatDuration(std::chrono::seconds(0))));
  parts.duration->show();
  // A child of the window: it stops when the window goes, however it goes.
  auto* ticker = new QTimer(parts.window);
  parts.ticker = ticker;
  QPointer<QLabel> label = parts.duration;
  const auto start = parts.start;
  // Each tick computes the time from start instead of adding a second, so late or skipped ticks do
  // not make the display drift.
  QObject::connect(ticker, &QTimer::timeout, parts.window, [label, start] {
    if (label)
      label->setText(q(FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - start))));
  });
  ticker->start(1000);
}

void CallFlow::onConnectionState(const std::string& peer, webrtc::ConnectionState state,
                                 const std::string& reason) {
  // Widgets may be touched only on the UI thread, so a report from another thread is posted and
  // handled there by a second run of this method.
  if (!onUiThread()) {
    postUi([peer, state, reason](CallFlow& flow) { flow.onConnectionState(peer, state, reason); });
    return;
  }
  auto it = windows_.find(peer);
  // After a failure the window lingers with ended set; later reports are ignored so that they
  // cannot overwrite the failure text or restart anything.
  if (it == windows_.end() || !it->second.window || it->second.ended) return;
  CallWindowParts& parts = it->second;
  using webrtc::ConnectionState;
  switch (state) {
    case ConnectionState::Connected:
      parts.status->setText(QStringLiteral("Connected P2P"));
      startDuration(parts);
      return;
    case ConnectionState::Disconnected:
      // The ticker keeps running while the peer is away. If the connection returns, only the
      // status text changes back.
      parts.status->setText(QStringLiteral("Reconnecting…"));
      return;
    case ConnectionState::Failed: {
      // The peer is unreachable: end the call on this side and tell the peer, in case it
      // still hears us.
      parts.ended = true;
      // With an empty reason the label reads "Call ended: the connection failed".
      parts.status->setText(
          q("Call ended: " + (reason.empty() ? "the connection failed" : reason)));
      if (parts.ticker) parts.ticker->stop();
      if (parts.mute) parts.mute->setEnabled(false);
      if (parts.video) parts.video->setEnabled(false);
      // Sent here because ended makes onCallWindowClosed leave out its own call_end.
      send("call_end", peer);
      endSession(peer);
      QPointer<QWidget> window = parts.window;
      // The window is also the timer's context, so if the user closes it before the linger time is
      // over, the pending close is dropped with it.
      QTimer::singleShot(options_.endedWindowLinger, window, [window] {
        if (window) window->close();
      });
      return;
    }
    default:
      return;
  }
}

// A failed call passes here twice, at the failure and again when its lingering window closes, so
// the shell and the stack are told about the same peer both times.
void CallFlow::endSession(const std::string& peer) {
  app_.Shell.callSessionEnded(peer);
  media_.Post([calls = calls_, peer] { calls->EndCall(peer); });
}

void CallFlow::onCallWindowClosed(const std::string& peer) {
  // Read before the erase below, which removes the flag. Checking count first keeps operator[]
  // from inserting an empty entry for a peer that has none.
  const bool ended = windows_.count(peer) != 0 && windows_[peer].ended;
  if (auto media = channelMedia_.lock()) media->OnRemoteVideoFrameFor(peer, {});
  if (auto it = windows_.find(peer); it != windows_.end() && it->second.localVideo)
    it->second.localVideo->StopPreview();
  windows_.erase(peer);
  if (auto it = app_.CallWindows.find(peer); it != app_.CallWindows.end())
    app_.CallWindows.erase(it);
  if (!ended) send("call_end", peer);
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

void CallFlow::PrepareMedia() {
  calls_->Prepare();
}

// ---- files without a call ----

void CallFlow::OpenDataSession(const std::string& peer,
                               std::function<void(const std::string&)> done) {
  // done runs on the UI thread, after the offer was passed on for sending or after it failed, and
  // receives the offer's error text. If the flow is destroyed first, done is not called.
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
      if (offer.ok()) flow.send("call_offer", peer, offer.description);
      if (done) done(offer.error);
    });
  });
}

void CallFlow::answerDataSession(const std::string& peer, const std::string& sdp,
                                 const CallConfiguration& configuration) {
  // Without a contact service the list is empty, so no peer counts as a friend and the offer is
  // ignored.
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
    self->postUi(
        [peer, answer](CallFlow& flow) { flow.send("call_answer", peer, answer.description); });
  });
}

void CallFlow::showIncomingCallDialog(const std::string& peer, const std::string& sdp,
                                      const CallConfiguration& configuration) {
  if (!app_.MainWindow) return;
  // One call at a time: a second caller is declined instead of replacing the call in progress.
  const bool busy =
      std::any_of(windows_.begin(), windows_.end(),
                  [&](const auto& w) { return w.first != peer && w.second.window; }) ||
      std::any_of(ringing_.begin(), ringing_.end(),
                  [&](const auto& r) { return r.first != peer && r.second; });
  // While bob rings or has a window, an offer from alice gets call_reject. A second offer from bob
  // is declined only if his call window is open; if he is merely ringing, it passes on to replace
  // the dialog below.
  if (busy || windows_.count(peer) != 0) {
    Logf("Declined a call from %s: already in a call", peer.c_str());
    send("call_reject", peer);
    return;
  }
  // Closing runs the old dialog's handler, which erases this very entry, so the iterator must not
  // be used after the call.
  if (auto it = ringing_.find(peer); it != ringing_.end() && it->second) {
    it->second->close();  // the caller offered again: ring with the new offer
  }
  links_.playSound("CallIncoming.wav");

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
  // Shared by the button handler and the posted result, both on the UI thread, so a plain bool is
  // enough. It makes further presses of Answer do nothing while an answer is being made, and is
  // reset afterwards so that a failed attempt can be repeated.
  auto answering = std::make_shared<bool>(false);
  overlay->OnAnswer = [this, peer, sdp, config, self, answering] {
    if (*answering) return;
    *answering = true;
    auto onCandidate = candidateSender(peer);
    std::weak_ptr<CallFlow> weak = weak_from_this();
    media_.Post([weak, calls = calls_, peer, sdp, config, onCandidate, self, answering] {
      auto answer = calls->HandleOffer(peer, sdp, onCandidate, config);
      if (!answer.ok()) Logf("HandleOffer failed: %s", answer.error.c_str());
      postUi(weak, [peer, answer, self, answering](CallFlow& f) {
        *answering = false;
        if (!answer.ok()) return;  // the window stays: answer again or reject
        if (!self) {
          // The caller hung up while the answer was made.
          f.endSession(peer);
          return;
        }
        f.send("call_answer", peer, answer.description);
        if (f.windows_.count(peer) == 0) f.openCallWindow(peer, "Connecting...");
        // The close handler takes the peer out of ringing_.
        self->close();
      });
    });
  };
  overlay->OnReject = [this, peer, self] {
    send("call_reject", peer);
    if (self) self->close();
  };
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(overlay->Render(window));
  // However the window goes, the pulse stops and the peer is no longer ringing.
  QObject::connect(window, &QObject::destroyed, [overlay] { overlay->StopAnim(); });
  // The entry is erased only if it still points at this dialog, so closing an old one cannot drop
  // a newer dialog for the same peer.
  window->setCloseHandler([this, peer, self, overlay] {
    overlay->StopAnim();
    if (auto it = ringing_.find(peer); it != ringing_.end() && it->second == self)
      ringing_.erase(it);
  });
  ringing_[peer] = window;
  window->show();
}

// Returns an empty text at once, whatever happens later; an error from applying the answer goes to
// the log only.
std::string CallFlow::HandleAnswer(const std::string& peer, const std::string& sdp) {
  // Applying a description waits for the stack; the dispatcher must not.
  media_.Post([calls = calls_, peer, sdp] {
    if (std::string e = calls->HandleAnswer(peer, sdp); !e.empty()) LogLine(e);
  });
  return {};
}

// Unlike HandleAnswer this calls the stack directly on the caller's thread, so a candidate can
// reach it before an answer still queued on media_.
std::string CallFlow::AddICECandidate(const std::string& peer, const std::string& candidate) {
  return calls_->AddICECandidate(peer, candidate);
}

void CallFlow::OnCallEnded(const std::string& peer) {
  // The caller gave up or declined while this side still rings.
  if (auto it = ringing_.find(peer); it != ringing_.end()) {
    // The pointer is copied and the entry erased before closing, so the close handler finds
    // nothing left to remove and the iterator is not used after it became invalid.
    QPointer<QWidget> window = it->second;
    ringing_.erase(it);
    if (window) window->close();
  }
  // A session without a window (answer still being made) ends too.
  if (windows_.count(peer) == 0) endSession(peer);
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
  // Each test gets its own flag, shared by the window, the worker and echoStop_. Opening a new
  // test therefore cannot clear the stop request of an earlier one that is still winding down.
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
  auto* status = new QLabel(QStringLiteral("Connected..."), window);
  status->setAccessibleName(QStringLiteral("Echo status"));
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

  // Read on the UI thread each time the test opens, so a microphone chosen since the flow was
  // created is used here, though the call stack was handed its source in the constructor.
  const std::string source = options_.media.captureSource.empty() && app_.DB
                                 ? ChosenMicrophone(app_)
                                 : options_.media.captureSource;
  const std::string sink = options_.media.playbackSink;
  const auto greeting = options_.echoGreeting, recording = options_.echoRecording;
  std::weak_ptr<CallFlow> weak = weak_from_this();
  // The check on self ties the text to this run: once its window is deleted, a late status is
  // dropped instead of appearing in a newer test's window.
  auto setStatus = [weak, self](const char* text) {
    postUi(weak, [self, text = QString::fromUtf8(text)](CallFlow& f) {
      if (self && f.echoStatus_) f.echoStatus_->setText(text);
    });
  };
  auto play = [links = links_](const char* cue) { links.playSound(cue); };
  // The job works on copies taken on the UI thread and reaches widgets only through postUi.
  echoTask_.Post([=] {
    // Sleeps in steps of 20 ms and checks the flag between them, so closing the window ends even a
    // long greeting wait almost at once.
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
    // The flag is passed on so that the recording can be stopped from outside. An error is only
    // logged, and the test goes on with whatever samples it was given.
    auto take = audio::RecordMicrophone(source, recording, *stop);
    if (!take.error.empty()) Logf("[audio] echo test recording: %s", take.error.c_str());
    if (*stop) return;
    play("Beep.wav");
    setStatus("Playing back your message...");
    if (std::string e = audio::PlayToSpeaker(sink, take.samples, *stop); !e.empty())
      Logf("[audio] echo test playback: %s", e.c_str());
    // Reached after playback whether or not it succeeded; the window is closed on the UI thread
    // and self is checked there, as the user may have closed it already.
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
  // isHidden is true only for a widget hidden explicitly, so a running duration is still returned
  // when the window around it is not on screen.
  if (it == windows_.end() || !it->second.duration || it->second.duration->isHidden()) return "";
  return it->second.duration->text().toStdString();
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

// The flow must be owned by a shared_ptr: its methods post work with weak_from_this(), which would
// otherwise be empty, and their results would be dropped. The shell's hooks hold it weakly, so
// they do not keep it alive and do nothing once it is gone.
std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options) {
  auto flow = std::make_shared<CallFlow>(app, std::move(options));
  app.SetCallService(flow);
  std::weak_ptr<CallFlow> weak = flow;
  app.Shell.startCall = [weak](const std::string& peer) {
    if (auto f = weak.lock()) f->StartCall(peer);
  };
  app.Shell.startEchoTest = [weak] {
    if (auto f = weak.lock()) f->showEchoCallDialog();
  };
  return flow;
}

}  // namespace velto::app
