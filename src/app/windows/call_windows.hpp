#pragma once
// The user's side of calling: placing a call, being rung, the call window with its duration,
// mute, video and hang-up, the peer hanging up, and the echo sound test. Calls start as voice
// calls; each one that ends leaves a line in its conversation ("Call, 3:12", "Declined"). Installed
// as the application's call service; the media work runs on a task queue of its own, never on the
// UI thread.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/call_service.hpp"
#include "media/webrtc/call_recovery.hpp"
#include "media/webrtc/call_stack.hpp"
#include "media/webrtc/camera_source.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "media/webrtc/task_queue.hpp"

class QLabel;
class QPushButton;
class QTimer;

namespace velto::webrtc {
class DataChannelMedia;
}

namespace velto::app {

class VeltoApp;
class VideoPreview;

struct CallFlowOptions {
  webrtc::CallManagerOptions media;
  // The echo test's script: greeting, recording, and the pause before the window closes.
  std::chrono::milliseconds echoGreeting{5000};
  std::chrono::milliseconds echoRecording{10000};
  // How long a call window that ended on its own (the network is gone, no answer, declined)
  // shows why.
  std::chrono::milliseconds endedWindowLinger{3000};
  // How long a call rings, on either side, before it counts as not answered.
  std::chrono::milliseconds ringTimeout{45000};
  // A session that carries only files ends after this long without a transfer moving.
  std::chrono::milliseconds fileSessionIdle{60000};
  // The local preview's camera.
  webrtc::CameraOptions camera;
  // How a call whose path was lost comes back, or gives up.
  webrtc::CallRecovery::Options recovery;
  // Where the media module comes from; a machine without one is tried with a loader that fails.
  webrtc::ModuleCallStack::Loader mediaModule = webrtc::MediaModuleInstance;
};

class CallFlow final : public CallService, public std::enable_shared_from_this<CallFlow> {
 public:
  CallFlow(VeltoApp& app, CallFlowOptions options);
  ~CallFlow() override;

  // ---- UI thread ----
  // A voice call; withVideo also starts the camera, as pressing "Start Video" would.
  void StartCall(const std::string& peer, bool withVideo = false);
  void openCallWindow(const std::string& peer, const std::string& status);
  void showIncomingCallDialog(const std::string& peer, const std::string& sdp,
                              const CallConfiguration& configuration);
  void showEchoCallDialog();
  // Files without a call: a session that carries only the data channel, offered to the peer
  // (who answers it without ringing). done gets the error text, empty once the offer is out.
  void OpenDataSession(const std::string& peer, std::function<void(const std::string&)> done);

  // ---- CallService ----
  void OnCallOffer(const std::string& peer, const std::string& sdp,
                   const CallConfiguration& configuration) override;
  void OnCallRestart(const std::string& peer, const std::string& sdp) override;
  std::string HandleAnswer(const std::string& peer, const std::string& sdp) override;
  std::string AddICECandidate(const std::string& peer, const std::string& candidate) override;
  void OnCallEnded(const std::string& peer) override;
  void OnCallRejected(const std::string& peer) override;
  bool OnCallError(const std::string& error) override;
  void OnAnswered(const std::string& peer);
  void SetTurn(const protocol::TurnConfig& turn) override;
  void PrepareMedia() override;

  webrtc::CallStack& Calls() { return *calls_; }
  void SetEchoCancellation(bool on) override { calls_->SetEchoCancellation(on); }
  // Video frames travel over the sessions' data channels through this (UI thread, once).
  void SetChannelMedia(std::weak_ptr<webrtc::DataChannelMedia> media) {
    channelMedia_ = std::move(media);
  }
  // For the test driver: the status and duration texts of a peer's call window, the peers
  // ringing.
  std::string StatusText(const std::string& peer) const;
  std::string DurationText(const std::string& peer) const;
  std::set<std::string> Ringing() const;
  // Every call window, also one that only shows why its call ended.
  std::map<std::string, QPointer<QWidget>> Windows() const;
  std::string EchoStatus() const;
  bool CameraOn(const std::string& peer) const;
  // A transfer with the peer moved: its file-only session is not idle.
  void NoteFileActivity(const std::string& peer);
  bool HasFileSession(const std::string& peer) const { return fileSessions_.count(peer) != 0; }

  // "%02d:%02d": whole minutes (growing past 99) and the seconds within the minute.
  static std::string FormatDuration(std::chrono::seconds elapsed);

 private:
  struct CallWindowParts {
    QPointer<QWidget> window;
    QPointer<QLabel> status;
    QPointer<QLabel> duration;
    QPointer<QPushButton> mute;
    QPointer<QPushButton> video;
    QPointer<QTimer> ticker;
    QPointer<QTimer> ringTimer;  // outgoing calls until answered
    QPointer<QWidget> avatar;    // over the remote picture until its first frame
    std::chrono::steady_clock::time_point start;
    bool counting = false;
    bool ended = false;   // the session is over; the window only shows why
    bool caller = false;  // this side placed the call, so it renews a lost path
    std::shared_ptr<webrtc::CallRecovery> recovery;
    std::chrono::steady_clock::time_point lastRenewal{};  // the peer's last "call_restart" taken
    QPointer<QTimer> recoveryTicker;
    bool outgoing = false;
    bool answered = false;
    bool cameraOn = false;
    bool cameraUsed = false;  // a stopped camera does not start again: a new preview does
    std::string outcome;      // the conversation's line for a call that did not connect
    std::shared_ptr<VideoPreview> localVideo, remoteVideo;
  };

  void send(const std::string& type, const std::string& peer, const std::string& sdp = {},
            const std::string& candidate = {});
  webrtc::CallStack::CandidateCallback candidateSender(const std::string& peer);
  webrtc::Configuration toConfiguration(const CallConfiguration& configuration) const;
  // Runs fn on the UI thread while the flow exists. Tasks hold the flow only weakly, so it is
  // always destroyed on the UI thread.
  static void postUi(std::weak_ptr<CallFlow> flow, std::function<void(CallFlow&)> fn);
  void postUi(std::function<void(CallFlow&)> fn) { postUi(weak_from_this(), std::move(fn)); }
  // A friend's offer of a data-only session: answered at once, no window.
  void answerDataSession(const std::string& peer, const std::string& sdp,
                         const CallConfiguration& configuration);
  void onConnectionState(const std::string& peer, webrtc::ConnectionState state,
                         const std::string& reason);
  void startDuration(CallWindowParts& parts);
  void applyRecovery(const std::string& peer,
                     const std::vector<webrtc::CallRecovery::Action>& actions,
                     const std::string& reason);
  void onRecoveryTick(const std::string& peer);
  // Offers the peer a fresh connection for the call in progress ("call_restart").
  void restartCall(const std::string& peer);
  // The call ends on its own (the network, not a hang-up): the window says why, then closes.
  void endOnItsOwn(const std::string& peer, const std::string& reason);
  bool peerOffline(const std::string& peer) const;
  void setVideo(const std::string& peer, bool on);
  void setStatus(CallWindowParts& parts, const std::string& text);
  // The call is over on this side: the window says why, tells the peer when sendEnd, and
  // closes after a moment.
  void endWithReason(const std::string& peer, const std::string& why, const std::string& outcome,
                     bool sendEnd);
  // A line in the peer's conversation and its history.
  void noteCall(const std::string& peer, const std::string& text);
  void noteMissedCall(const std::string& peer);
  // A session of files only: ended when it fails or stays idle.
  void watchFileSession(const std::string& peer);
  void endFileSession(const std::string& peer);
  void onCallWindowClosed(const std::string& peer);
  void endSession(const std::string& peer);
  std::string avatarOf(const std::string& peer) const;

  VeltoApp& app_;
  const CallLinks links_;  // what the calls send and play through
  const CallFlowOptions options_;
  // Shared with the media tasks, which must not keep the flow itself alive.
  std::shared_ptr<webrtc::CallStack> calls_;
  std::weak_ptr<webrtc::DataChannelMedia> channelMedia_;
  std::map<std::string, CallWindowParts> windows_;        // UI thread
  std::map<std::string, QPointer<QWidget>> ringing_;      // UI thread
  std::set<std::string> placing_;                         // offers being made; UI thread
  std::map<std::string, QPointer<QTimer>> fileSessions_;  // idle timers; UI thread
  QPointer<QWidget> echoWindow_;
  QPointer<QLabel> echoStatus_;
  std::shared_ptr<std::atomic<bool>> echoStop_;
  webrtc::TaskQueue echoTask_;  // the echo script
  webrtc::TaskQueue media_;     // last member: joined first, before what its tasks use goes
};

// Makes the call flow, installs it as the call service and hooks the conversation's call
// button and the echo entry to it.
std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options = {});

}  // namespace velto::app
