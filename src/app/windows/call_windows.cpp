/*
 * Runs calls between two peers, sessions that carry only files, and the echo sound test, together
 * with their windows. session_ decides what a call's state allows and acts back through the hooks,
 * while calls_ makes the offers and answers. Slow stack work is posted to media_, and its result
 * returns to the UI thread through postUi, which drops it once the flow is gone. windows_,
 * ringing_ and fileSessions_ hold the widgets and timers by peer name. A step that may change the
 * session's deadlines is followed by armDeadline, or its timeouts would run on an old timer.
 */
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

#include "app/on_ui.hpp"
#include "app/windows/video_preview.hpp"
#include "common/log.hpp"
#include "core/contacts_service.hpp"
#include "media/audio/echo_test.hpp"
#include "media/webrtc/data_channel_media.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "media/webrtc/offer_kind.hpp"
#include "ui/avatars/avatar_with_status.hpp"
#include "ui/call_overlay/call_overlay.hpp"
#include "ui/video/video_view.hpp"

namespace velto::app {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A top-level window that reports its closing, however it closes.
class ClosingWindow : public QWidget {
 public:
  explicit ClosingWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    setAttribute(Qt::WA_DeleteOnClose);
  }
  // For a handler that needs the window's own pointer and so can't be passed to the constructor,
  // as with the ringing window.
  void setCloseHandler(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  // Lets the flow's destructor delete the window without the handler reaching back into a flow
  // that is being taken apart.
  void forgetCloseHandler() { onClose_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The handler is moved into a local first, so the peer name it captured stays alive while it
    // runs. A moved-from std::function has an unspecified value, hence the explicit reset below: a
    // second close event finds nothing to call.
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
  // Callers pass labels held by QPointer, which read as null once their window is gone.
  if (!label) return;
  label->setText(text);
  label->setAccessibleName(what + QStringLiteral(": ") + text);
}

const QString kStartVideo = QStringLiteral("Start Video");
const QString kStopVideo = QStringLiteral("Stop Video");

}  // namespace

// Minutes are not split into hours: 75 s gives "01:15" and 3725 s gives "62:05". A negative time,
// as from a start slightly ahead of the clock, shows as "00:00".
std::string CallFlow::FormatDuration(std::chrono::seconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
  return text;
}

namespace {
core::CallSession::Options sessionOptions(const CallFlowOptions& options) {
  core::CallSession::Options o;
  o.ringTimeout = options.ringTimeout;
  o.endedLinger = options.endedWindowLinger;
  o.recovery = options.recovery;
  return o;
}
}  // namespace

// Members are initialised in the order the class declares them, so context_ must stay declared
// before links_, and options_ before session_. The hooks given to session_ capture this, so the
// flow must not be moved or copied.
CallFlow::CallFlow(CallWindowContext context, CallFlowOptions options)
    : context_(std::move(context)),
      links_(context_.links),
      options_(std::move(options)),
      session_(sessionOptions(options_), sessionHooks()) {
  auto media = options_.media;
  if (context_.mediaSettings) {
    const CallMediaSettings stored = context_.mediaSettings();
    // A capture source given in the options wins over the stored microphone. The stored echo
    // setting can only switch processing off, and then noise suppression goes with it; when it is
    // on, the options stand as they are.
    if (media.captureSource.empty()) media.captureSource = stored.microphone;
    if (!stored.echoCancellation) media.echoCancellation = media.noiseSuppression = false;
  }
  calls_ = std::make_shared<webrtc::ModuleCallStack>(media, options_.mediaModule);
  if (context_.mediaSettings) {
    const CallMediaSettings stored = context_.mediaSettings();
    // Only non-empty stored credentials replace the built-in ones, name and password each on its
    // own.
    webrtc::BuiltInRelays relays;
    if (!stored.turnUsername.empty()) relays.turnUsername = stored.turnUsername;
    if (!stored.turnPassword.empty()) relays.turnPassword = stored.turnPassword;
    calls_->SetDefaultRelays(relays);
  }
  // One single-shot timer serves all the session's timeouts. Each firing lets the session act on
  // what is due and then arms the timer for the next deadline.
  deadline_ = new QTimer();
  deadline_->setSingleShot(true);
  QObject::connect(deadline_, &QTimer::timeout, deadline_, [this] {
    session_.Tick();
    armDeadline();
  });
  // The callback holds a bare this, which is why the destructor clears it before anything else. It
  // may come on another thread; onConnectionState moves itself to the UI thread.
  calls_->SetOnConnectionState(
      [this](const std::string& peer, webrtc::ConnectionState state, const std::string& reason) {
        onConnectionState(peer, state, reason);
      });
}

// The order matters: first the stack stops calling in, then the two task runners stop, and only
// then do the windows, timers and the stack itself go. The echo flag is raised before echoTask_ is
// stopped, so a test in one of its waits leaves at its next look at the flag, about 20 ms later.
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
  // The pointers are QPointers, so a window that is already gone is skipped. The static_cast holds
  // because the windows put in windows_, ringing_ and echoWindow_ are all made as ClosingWindow; a
  // plain QWidget stored there would break it.
  for (auto& w : own)
    if (auto* window = static_cast<ClosingWindow*>(w.data())) {
      // Without this the close handler could still run onCallWindowClosed on the flow and change
      // the maps being walked here.
      window->forgetCloseHandler();
      delete window;
    }
  if (context_.registry)
    for (auto& [peer, parts] : windows_) context_.registry->erase(peer);
  for (auto& [peer, timer] : fileSessions_) delete timer.data();
  delete deadline_;
  calls_.reset();  // ends every session
}

// Queues fn on the thread of qApp, even when called from that thread, so fn runs after the current
// event is done. The weak pointer is locked only there: if the flow has gone by then, fn is
// dropped, and while fn runs the flow can't go away.
void CallFlow::postUi(std::weak_ptr<CallFlow> weak, std::function<void(CallFlow&)> fn) {
  QMetaObject::invokeMethod(
      qApp,
      [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
      },
      Qt::QueuedConnection);
}

// Call messages from the flow go out through here; those that only name an event, such as
// call_end, leave the description and the candidate at their defaults. The sender's name is read
// at each send, so a change of user is followed.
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
    // Built by hand instead of through send(), which would need the flow; the copied links keep
    // this working after the flow is gone.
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

// The session holds the rules and the flow does the work: each hook turns a decision into a
// message, a change in a window or a media step. The context's callbacks may be unset, so they are
// tested at each use.
core::CallSession::Hooks CallFlow::sessionHooks() {
  core::CallSession::Hooks h;
  h.send = [this](const std::string& type, const std::string& peer) { send(type, peer); };
  h.endMedia = [this](const std::string& peer) { endSession(peer); };
  h.restart = [this](const std::string& peer) { restartCall(peer); };
  h.noteCall = [this](const std::string& peer, const std::string& text) {
    if (context_.noteCall) context_.noteCall(peer, text);
  };
  h.notify = [this](const std::string& title, const std::string& body) {
    if (context_.notify) context_.notify(title, body);
  };
  h.peerOffline = [this](const std::string& peer) { return peerOffline(peer); };
  h.showStatus = [this](const std::string& peer, const std::string& text) {
    setStatus(peer, text);
  };
  h.showConnected = [this](const std::string& peer, std::chrono::steady_clock::time_point since) {
    showConnected(peer, since);
  };
  h.showEnded = [this](const std::string& peer) { showEnded(peer); };
  // Takes the peer out of the shared registry only. The window and its entry in windows_ stay
  // until the window closes.
  h.forgetWindow = [this](const std::string& peer) {
    if (context_.registry) context_.registry->erase(peer);
  };
  // Closing runs onCallWindowClosed, which erases the entry that it points to, so the window is
  // copied out of the map first.
  h.closeCall = [this](const std::string& peer) {
    if (auto it = windows_.find(peer); it != windows_.end())
      if (QPointer<QWidget> window = it->second.window) window->close();
  };
  h.closeRinging = [this](const std::string& peer) { closeRinging(peer); };
  return h;
}

// Call this after each step that may change what the session waits for. With no deadline the timer
// stops; one 2.5 s ahead starts it at 2500 ms; one already 40 ms past is raised from -40 to 0, so
// it fires as soon as the event loop runs.
void CallFlow::armDeadline() {
  if (!deadline_) return;
  const auto next = session_.NextDeadline();
  if (!next) {
    deadline_->stop();
    return;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      *next - std::chrono::steady_clock::now());
  deadline_->start(std::max(wait, std::chrono::milliseconds(0)));
}

// The close handler set in showIncomingCallDialog erases the ringing_ entry, so the window is
// copied out before it is closed.
void CallFlow::closeRinging(const std::string& peer) {
  if (auto it = ringing_.find(peer); it != ringing_.end())
    if (QPointer<QWidget> window = it->second) window->close();
}

// Empty when there is no friend list or the peer is not on it, as with a caller who is not a
// friend.
std::string CallFlow::avatarOf(const std::string& peer) const {
  if (!context_.friends) return {};
  for (const auto& f : context_.friends())
    if (f.Username == peer) return f.Avatar;
  return {};
}

// ---- placing a call ----

void CallFlow::StartCall(const std::string& peer, bool withVideo) {
  // The session refuses a call it can't place now. NotePlacing below marks the peer while the
  // offer is being made, when there is no window yet to show for it, and DonePlacing lifts the
  // mark whether or not the offer succeeded.
  if (!session_.MayPlace(peer)) return;
  // A session of files only gives way to the call.
  if (fileSessions_.count(peer) != 0) endFileSession(peer);
  session_.NotePlacing(peer);
  const auto config = toConfiguration(DefaultCallConfiguration());
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  // Making the offer may take a while, so it runs on media_. The task holds its own reference to
  // the stack and only a weak one to the flow, so it neither keeps the flow alive nor needs it.
  media_.Post([weak, calls = calls_, peer, config, onCandidate, withVideo] {
    auto offer = calls->CreateOffer(peer, onCandidate, config);
    if (!offer.ok()) Logf("CreateOffer failed: %s", offer.error.c_str());
    postUi(weak, [peer, offer, withVideo](CallFlow& flow) {
      flow.session_.DonePlacing(peer);
      if (!offer.ok()) {
        // Nothing went out; the window only says why.
        flow.openCallWindow(peer, "Calling...");
        flow.session_.OfferFailed(peer, offer.error);
        flow.armDeadline();
        return;
      }
      flow.send("call_offer", peer, offer.description);
      flow.links_.playSound("CallOutgoing.wav");
      flow.openCallWindow(peer, "Calling...");
      // The session is told of the offer only when there is a call window, since the status and
      // the later states have nowhere to show without one.
      if (flow.windows_.count(peer) == 0) return;
      flow.session_.OfferSent(peer);  // rings until answered; this side renews a lost path
      flow.armDeadline();
      // Comes last because setVideo needs the window's entry and does nothing for a call that has
      // ended.
      if (withVideo) flow.setVideo(peer, true);
    });
  });
}

// ---- the call window ----

void CallFlow::openCallWindow(const std::string& peer, const std::string& statusText) {
  // One window per peer: an open one is only raised, and statusText is then ignored. An entry
  // whose window is gone doesn't count and is replaced further down.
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
  // StackAll keeps both pages visible, so the picture can lie over the video until the first frame
  // hides it. The default mode would show one page only.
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
  // Only the local preview is given the camera; the remote one shows the frames it is handed. 80
  // by 60 has the same 4:3 shape as the 280 by 210 stage.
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
  // A QLabel otherwise detects rich text by itself, and a status that happens to contain markup
  // would be rendered instead of shown as written.
  parts.status->setTextFormat(Qt::PlainText);
  setStateText(parts.status, QStringLiteral("Call status"), q(statusText));
  parts.status->setAlignment(Qt::AlignCenter);
  parts.duration = new QLabel(window);
  setStateText(parts.duration, QStringLiteral("Call duration"), QStringLiteral("00:00"));
  parts.duration->setAlignment(Qt::AlignCenter);
  // Hidden until showConnected starts the clock; DurationText relies on this to report nothing
  // before then.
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
    // The button's text is the state: "Mute" means the microphone is on and this click mutes it.
    // If the label is reworded or translated, this comparison must change with it.
    const bool on = mute->text() == QStringLiteral("Mute");
    mute->setText(on ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    calls_->SetMuted(peer, on);
  });
  QObject::connect(parts.video, &QPushButton::clicked, window, [this, peer] {
    // The entry is looked up at each click, not captured, because cameraOn changes between clicks.
    auto it = windows_.find(peer);
    if (it != windows_.end()) setVideo(peer, !it->second.cameraOn);
  });
  // The camera's frames go to the peer (at most one per 100 ms, as the channel sends them);
  // the peer's frames show in the remote picture. Both are handled off the UI thread.
  if (auto media = channelMedia_.lock()) {
    // The preview holds the media weakly, so an open call window doesn't keep it alive; once it is
    // gone, frames are dropped.
    std::weak_ptr<webrtc::DataChannelMedia> weakMedia = media;
    parts.localVideo->SetOnFrame([weakMedia, peer](const webrtc::RgbImage& frame) {
      auto m = weakMedia.lock();
      if (!m) return;
      if (std::string e = m->WriteVideoFrame(peer, frame); !e.empty())
        Logf("[Video] send to %s: %s", peer.c_str(), e.c_str());
    });
    std::weak_ptr<VideoPreview> shown = parts.remoteVideo;
    QPointer<QWidget> cover = parts.avatar;
    // Frames arrive off the UI thread, hence the atomic flag. exchange returns the old value, so
    // only the first frame finds false and posts the hide; later ones post nothing.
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
    // The clock stops at once; the rest of the clean-up is left to the close handler, so End Call
    // and the window's own close control take the same path.
    if (auto it = windows_.find(peer); it != windows_.end() && it->second.ticker)
      it->second.ticker->stop();
    if (self) self->close();
  });

  // Stored before the session hears of the window, because its hooks find the labels through
  // windows_ and onConnectionState ignores a peer without an entry. The parts are copied in, so
  // later changes must go through the map and not through this local.
  windows_[peer] = parts;
  if (context_.registry) (*context_.registry)[peer] = window;
  session_.Opened(peer, statusText);
  // A session that connected before the window opened (a quick answer) shows so at once.
  if (calls_->StateOf(peer) == webrtc::ConnectionState::Connected)
    onConnectionState(peer, webrtc::ConnectionState::Connected, {});
  window->show();
}

// start comes from the session and is when the call connected. Each tick works out the time from
// it instead of counting ticks, so a late tick causes no drift: one that comes 75.4 s after start
// shows "01:15".
void CallFlow::showConnected(const std::string& peer, std::chrono::steady_clock::time_point start) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window) return;
  CallWindowParts& parts = it->second;
  setStateText(parts.duration, QStringLiteral("Call duration"),
               q(FormatDuration(std::chrono::seconds(0))));
  parts.duration->show();
  // A child of the window: it stops when the window goes, however it goes.
  auto* ticker = new QTimer(parts.window);
  parts.ticker = ticker;
  QPointer<QLabel> label = parts.duration;
  QObject::connect(ticker, &QTimer::timeout, parts.window, [label, start] {
    setStateText(label, QStringLiteral("Call duration"),
                 q(FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - start))));
  });
  ticker->start(1000);
}

// Called from the stack's threads and directly by openCallWindow. Off the UI thread it posts
// itself there with copies of its arguments, since windows_, session_ and the timers are used on
// that thread only.
void CallFlow::onConnectionState(const std::string& peer, webrtc::ConnectionState state,
                                 const std::string& reason) {
  if (!onUiThread()) {
    postUi([peer, state, reason](CallFlow& flow) { flow.onConnectionState(peer, state, reason); });
    return;
  }
  using webrtc::ConnectionState;
  const auto it = windows_.find(peer);
  const bool shown = it != windows_.end() && it->second.window;
  // The session is asked only when a window is shown. If there is none, or the session doesn't
  // take the state, what remains is a session for files, which matters here only once it has
  // failed or closed.
  if (!shown || !session_.OnConnectionState(peer, state, reason)) {
    // A session of files only that failed ends, so the next file opens a new one.
    if ((state == ConnectionState::Failed || state == ConnectionState::Closed) &&
        fileSessions_.count(peer) != 0)
      endFileSession(peer);
    return;
  }
  armDeadline();
}

// True only for a listed friend whose status is exactly "Offline". An unknown peer, or no friend
// list, counts as not offline.
bool CallFlow::peerOffline(const std::string& peer) const {
  if (!context_.friends) return false;
  for (const auto& f : context_.friends())
    if (f.Username == peer) return f.Status == "Offline";
  return false;
}

// Sends a new offer as call_restart, which the other side's OnCallRestart answers with call_answer
// without ringing. If the offer can't be made, that is only logged and nothing is sent.
void CallFlow::restartCall(const std::string& peer) {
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
      if (!flow.session_.InProgress(peer)) return;
      flow.send("call_restart", peer, offer.description);
    });
  });
}

// A peer without a window is skipped, so the session may report a status at any time.
void CallFlow::setStatus(const std::string& peer, const std::string& text) {
  if (auto it = windows_.find(peer); it != windows_.end())
    setStateText(it->second.status, QStringLiteral("Call status"), q(text));
}

// Switches the camera and what the video button offers next. It does nothing without a window or
// after the call has ended, so a late click can't start the camera again.
void CallFlow::setVideo(const std::string& peer, bool on) {
  auto it = windows_.find(peer);
  if (it == windows_.end() || !it->second.window || session_.Ended(peer)) return;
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
      // replaceWidget also searches nested layouts, which it must here because the preview sits in
      // a row of its own. It hands back the old layout item, and the caller has to delete it.
      if (QLayoutItem* item = parts.window->layout()->replaceWidget(old, now)) delete item;
      old->hide();
      old->deleteLater();
      parts.localVideo = fresh;
    }
    // Set again on each start because a fresh preview has no frame callback yet, and before Start
    // so that the first frame is not lost.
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
    // Sending is switched off before the camera stops. The media may be gone already, but the
    // preview is stopped either way.
    if (media) media->EnableVideo(peer, false);
    parts.localVideo->StopPreview();
  }
  parts.cameraOn = on;
  if (parts.video) {
    parts.video->setText(on ? kStopVideo : kStartVideo);
    parts.video->setAccessibleName(parts.video->text());
  }
}

// The window stays open with its last status, and so does its entry in windows_. Mute and video
// are disabled, while End Call keeps working as the way to close the window.
void CallFlow::showEnded(const std::string& peer) {
  auto it = windows_.find(peer);
  if (it == windows_.end()) return;
  CallWindowParts& parts = it->second;
  if (parts.ticker) parts.ticker->stop();
  if (parts.mute) parts.mute->setEnabled(false);
  if (parts.video) parts.video->setEnabled(false);
  if (parts.localVideo) parts.localVideo->StopPreview();
}

// EndCall is queued on media_, behind an offer or answer posted earlier for this peer, so it also
// ends a session that was still being made. The task holds the stack itself and doesn't need the
// flow.
void CallFlow::endSession(const std::string& peer) {
  if (context_.sessionEnded) context_.sessionEnded(peer);
  media_.Post([calls = calls_, peer] { calls->EndCall(peer); });
}

// Runs from the window's closeEvent, whatever closed it: a button, the session or the user. The
// camera and the remote frames stop first, while the entry can still be found.
void CallFlow::onCallWindowClosed(const std::string& peer) {
  if (auto it = windows_.find(peer); it != windows_.end() && it->second.localVideo)
    it->second.localVideo->StopPreview();
  if (auto media = channelMedia_.lock()) media->OnRemoteVideoFrameFor(peer, {});
  // Erased before CallClosed, so hooks the session calls from there find no entry and leave the
  // closing window alone.
  windows_.erase(peer);
  if (context_.registry) context_.registry->erase(peer);
  session_.CallClosed(peer);  // tells the peer unless the call was over already; its line
  armDeadline();
}

void CallFlow::OnAnswered(const std::string& peer) {
  session_.OnAnswered(peer);
  armDeadline();
}

void CallFlow::OnCallRejected(const std::string& peer) {
  // False means the session did not take this as a rejected call; it is then handled as a plain
  // end, which also clears a session for files.
  if (!session_.OnRejected(peer)) {
    OnCallEnded(peer);
    return;
  }
  armDeadline();
}

bool CallFlow::OnCallError(const std::string& error) {
  if (session_.OnCallError(error)) {
    armDeadline();
    return true;
  }
  // A file session the server could not deliver ends, so the next file tries afresh.
  for (const auto& [peer, timer] : fileSessions_)
    if (error.rfind(peer + " ", 0) == 0) {
      // This erases the entry the loop stands on, so the loop must stop right after. The result
      // stays false even then: true is kept for errors that the session took.
      endFileSession(peer);
      break;
    }
  return false;
}

// ---- sessions of files only ----

void CallFlow::watchFileSession(const std::string& peer) {
  // Creates the peer's entry if there is none, otherwise reuses its timer. Starting a running
  // timer again begins the idle time anew, so a second offer or answer prolongs the session.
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

// Only prolongs a session that is being watched; for other peers, such as one in a call, it does
// nothing and adds no entry.
void CallFlow::NoteFileActivity(const std::string& peer) {
  if (auto it = fileSessions_.find(peer); it != fileSessions_.end() && it->second)
    it->second->start(options_.fileSessionIdle);
}

// Takes the name by value because callers may pass the key of the very entry erased here. The
// timer goes by deleteLater, since this can run inside its own timeout signal. The peer is told
// with call_end and then the media ends.
void CallFlow::endFileSession(std::string peer) {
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
  // Only the callee of a call in progress takes one, with audio; it never rings.
  if (webrtc::IsDataOnlyOffer(sdp)) {
    Logf("Ignored a renewed connection from %s: no call in progress with them", peer.c_str());
    return;
  }
  // The session decides whether this peer may renew the call now; if not, the message is dropped
  // without a reply.
  if (!session_.TakeRestart(peer)) return;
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
  // done runs on the UI thread with an empty text on success or the stack's error, and not at all
  // if the flow goes first. The idle timer starts only once the offer is out; after a failure the
  // session is ended, so nothing half made is left in the stack.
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
  // Without a friend list this is empty, so each file session is refused.
  const auto friends = context_.friends ? context_.friends() : std::vector<FriendInfo>{};
  const bool friendOf = std::any_of(friends.begin(), friends.end(),
                                    [&](const auto& f) { return f.Username == peer; });
  // Only friends may open one, and never in place of a call in progress with them.
  if (!friendOf || windows_.count(peer) != 0 || ringing_.count(peer) != 0 ||
      session_.HasCall(peer) || session_.IsRinging(peer)) {
    Logf("Ignored a file session from %s", peer.c_str());
    return;
  }
  const auto config = toConfiguration(configuration);
  auto onCandidate = candidateSender(peer);
  std::weak_ptr<CallFlow> weak = weak_from_this();
  media_.Post([weak, peer, sdp, config, onCandidate] {
    // The flow is locked before the stack is touched, so a request still queued when the flow goes
    // is dropped.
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
  // While ringing is not allowed the offer is dropped here, before the session hears of it, so no
  // window opens and no sound plays.
  if (context_.mayRing && !context_.mayRing()) return;
  // One call at a time; an older offer of the same caller rings no more.
  if (session_.OnIncomingOffer(peer) == core::CallSession::Verdict::Decline) return;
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
  // Set while an answer is being made, so a second click doesn't post another. It is cleared when
  // the result arrives, which lets the user try again after a failure.
  auto answering = std::make_shared<bool>(false);
  // The overlay's label is made by Render, after this handler is written, so the handler gets a
  // shared slot that is filled later. Capturing the overlay in its own callback would keep it
  // alive for good.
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
            // Must come before the close below: the close handler calls RingingClosed, which would
            // count as declining if the session did not yet know of the answer.
            f.session_.AnsweredHere(peer);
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
    // Only the window that the entry still names may clear it. If a newer offer from the same
    // caller has put its own window there, closing the old one must neither remove that entry nor
    // decline the new call.
    if (auto it = ringing_.find(peer); it != ringing_.end() && it->second == window) {
      ringing_.erase(it);
      // Declined, unless it was answered, replaced or missed.
      session_.RingingClosed(peer);
      armDeadline();
    }
  });
  // The entry is in place before the session starts its ringing time, so closeRinging can find the
  // window when that time runs out.
  ringing_[peer] = window;
  session_.Ringing(peer);  // until it counts as missed (the caller gives up at the same time)
  armDeadline();
  window->show();
}

// The empty result only says that the work was queued; a failure to apply the answer is logged.
// OnAnswered follows on the UI thread, once the stack has accepted the description.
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
  // Goes straight to the stack and not through media_, so a candidate can get there before an
  // offer or answer that is still queued.
  return calls_->AddICECandidate(peer, candidate);
}

void CallFlow::OnCallEnded(const std::string& peer) {
  // The peer ended it, so the entry is dropped without sending call_end back, unlike in
  // endFileSession.
  if (auto it = fileSessions_.find(peer); it != fileSessions_.end()) {
    if (it->second) it->second->deleteLater();
    fileSessions_.erase(it);
  }
  // A caller that gave up while this side rings leaves a missed call; a peer that hung up
  // closes the window without being answered back.
  if (!session_.OnEnded(peer)) {
    // A session without a window (answer still being made, files only) ends too.
    endSession(peer);
  }
  armDeadline();
}

void CallFlow::SetTurn(const protocol::TurnConfig& turn) {
  calls_->SetTurnConfig(turn);
}

// ---- echo sound test ----

void CallFlow::showEchoCallDialog() {
  // One echo window at a time: asking again only raises it, and the running test goes on.
  if (echoWindow_) {
    echoWindow_->raise();
    return;
  }
  // Each test has its own flag, shared by the window's close handler, the task and, through
  // echoStop_, the destructor. A test that is still winding down therefore can't be revived or
  // stopped by the flag of a newer one.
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

  // The stored microphone is used only when the options name no source, the same preference as in
  // the constructor, but read anew for each test.
  const std::string source = options_.media.captureSource.empty() && context_.mediaSettings
                                 ? context_.mediaSettings().microphone
                                 : options_.media.captureSource;
  const std::string sink = options_.media.playbackSink;
  const auto greeting = options_.echoGreeting, recording = options_.echoRecording;
  std::weak_ptr<CallFlow> weak = weak_from_this();
  // Called from the task, so it copies the text and posts it. self ties the update to this test's
  // window: a status that arrives after the window closed is dropped, even if a newer test is open
  // by then.
  auto setStatus = [weak, self](const char* text) {
    postUi(weak, [self, text = QString::fromUtf8(text)](CallFlow& f) {
      if (self && f.echoStatus_) setStateText(f.echoStatus_, QStringLiteral("Echo status"), text);
    });
  };
  auto play = [links = links_](const char* cue) { links.playSound(cue); };
  // Captures by value, as the task outlives this method; widgets are touched only through postUi.
  // The steps are greeting, beep, recording, beep and playback, with the flag looked at between
  // them so that closing the window cuts the test short.
  echoTask_.Post([=] {
    // Sleeps in steps of 20 ms instead of once, so a closed window ends even a long greeting
    // almost at once.
    auto wait = [&](std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (!*stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    play("EchoGreeting.wav");
    wait(greeting);
    if (*stop) return;
    // The text is fixed, while the real length is options_.echoRecording; change the two together.
    setStatus("Recording: 10s remaining...");
    play("Beep.wav");
    auto take = audio::RecordMicrophone(source, recording, *stop);
    // A recording error is only logged: the test goes on and plays whatever samples were taken.
    if (!take.error.empty()) Logf("[audio] echo test recording: %s", take.error.c_str());
    if (*stop) return;
    play("Beep.wav");
    setStatus("Playing back your message...");
    if (std::string e = audio::PlayToSpeaker(sink, take.samples, *stop); !e.empty())
      Logf("[audio] echo test playback: %s", e.c_str());
    // Closing runs the window's handler, which sets the flag; by now the task has nothing left to
    // stop.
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
  // isHidden is true only for a label that was itself hidden, so this tells whether the clock has
  // started even if the window is not on screen.
  if (it == windows_.end() || !it->second.duration || it->second.duration->isHidden()) return "";
  return it->second.duration->text().toStdString();
}

// Includes calls that have ended but whose windows are still open, since the entries stay until
// the windows close.
std::map<std::string, QPointer<QWidget>> CallFlow::Windows() const {
  std::map<std::string, QPointer<QWidget>> out;
  for (const auto& [peer, parts] : windows_)
    if (parts.window) out[peer] = parts.window;
  return out;
}

// Reports the last choice made through setVideo, not whether frames are arriving; showEnded stops
// the preview without changing it.
bool CallFlow::CameraOn(const std::string& peer) const {
  auto it = windows_.find(peer);
  return it != windows_.end() && it->second.cameraOn;
}

std::set<std::string> CallFlow::Ringing() const {
  std::set<std::string> out;
  // An entry whose window was destroyed without a close event is left out.
  for (const auto& [peer, window] : ringing_)
    if (window) out.insert(peer);
  return out;
}

std::string CallFlow::EchoStatus() const {
  return echoWindow_ && echoStatus_ ? echoStatus_->text().toStdString() : "";
}

}  // namespace velto::app
