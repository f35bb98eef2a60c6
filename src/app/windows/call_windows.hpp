#pragma once
// The user's side of calling: placing a call, being rung, the call window with its duration,
// mute, video and hang-up, the peer hanging up, and the echo sound test. Calls start as voice
// calls; each one that ends leaves a line in its conversation ("Call, 3:12", "Declined"). Installed
// as the application's call service; the media work runs on a task queue of its own, never on the
// UI thread. What a call is (ringing, recovery, the one "call_end", its line) is decided by
// core::CallSession; the windows show its state and forward the clicks.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/windows/open_windows.hpp"
#include "core/call_service.hpp"
#include "core/call_session.hpp"
#include "core/friend_info.hpp"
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

class VideoPreview;

// The stored choices the calls start with.
struct CallMediaSettings {
  std::string microphone;  // the capture source; empty: the system's default
  bool echoCancellation = true;
  std::string turnUsername, turnPassword;  // override the built-in relay's; empty: its own
};

// What the call windows reach outside themselves. Built by the application
// (app/window_contexts.hpp); tests build their own from real services.
struct CallWindowContext {
  CallLinks links;  // send, the user's name, sound cues
  // The friends as listed now: pictures, presence, who may open a session of files.
  std::function<std::vector<FriendInfo>()> friends;
  // Read when the flow starts and when the echo test starts; empty: the defaults.
  std::function<CallMediaSettings()> mediaSettings;
  // A line in the peer's conversation and its history.
  std::function<void(const std::string& peer, const std::string& text)> noteCall;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The call session with the peer ended on this side (its data channel goes with it).
  std::function<void(const std::string& peer)> sessionEnded;
  // Whether there is a main window to ring over; a call before it is ignored.
  std::function<bool()> mayRing;
  // The peers' call windows, read by whoever closes one on the peer's "call_end". Outlives the
  // flow.
  WindowRegistry* registry = nullptr;
};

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
  CallFlow(CallWindowContext context, CallFlowOptions options);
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
    QPointer<QWidget> avatar;  // over the remote picture until its first frame
    bool cameraOn = false;
    bool cameraUsed = false;  // a stopped camera does not start again: a new preview does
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
  core::CallSession::Hooks sessionHooks();
  // The session's deadlines (ringing, recovery, the ended window's linger) on one timer.
  void armDeadline();
  void showConnected(const std::string& peer, std::chrono::steady_clock::time_point since);
  void showEnded(const std::string& peer);
  // Offers the peer a fresh connection for the call in progress ("call_restart").
  void restartCall(const std::string& peer);
  bool peerOffline(const std::string& peer) const;
  void setVideo(const std::string& peer, bool on);
  void setStatus(const std::string& peer, const std::string& text);
  void closeRinging(const std::string& peer);
  // A session of files only: ended when it fails or stays idle. The name is a copy: ending
  // erases the entry a caller may have taken it from.
  void watchFileSession(const std::string& peer);
  void endFileSession(std::string peer);
  void onCallWindowClosed(const std::string& peer);
  void endSession(const std::string& peer);
  std::string avatarOf(const std::string& peer) const;

  const CallWindowContext context_;
  const CallLinks links_;  // what the calls send and play through
  const CallFlowOptions options_;
  core::CallSession session_;   // UI thread
  QTimer* deadline_ = nullptr;  // owned; fires at the session's next deadline
  // Shared with the media tasks, which must not keep the flow itself alive.
  std::shared_ptr<webrtc::CallStack> calls_;
  std::weak_ptr<webrtc::DataChannelMedia> channelMedia_;
  std::map<std::string, CallWindowParts> windows_;        // UI thread
  std::map<std::string, QPointer<QWidget>> ringing_;      // UI thread
  std::map<std::string, QPointer<QTimer>> fileSessions_;  // idle timers; UI thread
  QPointer<QWidget> echoWindow_;
  QPointer<QLabel> echoStatus_;
  std::shared_ptr<std::atomic<bool>> echoStop_;
  webrtc::TaskQueue echoTask_;  // the echo script
  webrtc::TaskQueue media_;     // last member: joined first, before what its tasks use goes
};

}  // namespace velto::app
