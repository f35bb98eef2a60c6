#pragma once
// The client's CallStack: the media module's stack, made the first time a session is likely.
// Prepare loads the module on a thread of its own (it maps GStreamer, tens of milliseconds), so
// it may be called from the UI thread; any other operation that needs the stack waits for the
// load. Settings and handlers given before then are kept and handed over once it is made. When
// the module cannot be loaded every session fails with "calls unavailable: ...".
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "media/webrtc/call_stack.hpp"
#include "media/webrtc/media_loader.hpp"

namespace velto::webrtc {

class ModuleCallStack final : public CallStack {
 public:
  using Loader = const LoadedMediaModule& (*)();

  explicit ModuleCallStack(CallManagerOptions options = {}, Loader load = MediaModuleInstance);
  // Waits for a load under way, then ends every session.
  ~ModuleCallStack() override;
  ModuleCallStack(const ModuleCallStack&) = delete;
  ModuleCallStack& operator=(const ModuleCallStack&) = delete;

  // Empty while the module loads or once it has; the load's error otherwise.
  std::string LoadError();

  void Prepare() override;
  OfferResult CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                          const Configuration& config = {},
                          SessionMedia media = SessionMedia::AudioAndData) override;
  OfferResult HandleOffer(const std::string& peer, const std::string& offerJson,
                          CandidateCallback onCandidate, const Configuration& config = {}) override;
  std::string HandleAnswer(const std::string& peer, const std::string& answerJson) override;
  std::string AddICECandidate(const std::string& peer, const std::string& candidateJson) override;
  void EndCall(const std::string& peer) override;
  void SetMuted(const std::string& peer, bool muted) override;
  bool isMuted(const std::string& peer) override;
  bool HasSession(const std::string& peer) override;
  void SetTurnConfig(const std::optional<protocol::TurnConfig>& turn) override;
  void SetDefaultRelays(const BuiltInRelays& relays) override;
  std::vector<IceServer> ICEServers() override;
  void SetCaptureSource(const std::string& source) override;
  void SetEchoCancellation(bool on) override;
  std::string WriteAudio(const std::string& peer, std::span<const std::uint8_t> frame,
                         int durationMs) override;
  std::shared_ptr<DataChannel> DataChannelFor(const std::string& peer) override;
  void SetOnDataChannel(ChannelCallback callback) override;
  void SetOnConnectionState(StateCallback callback) override;
  void SetOnRemoteAudio(RemoteAudioCallback callback) override;
  void SetOnRemoteVideo(RemoteVideoCallback callback) override;
  ConnectionState StateOf(const std::string& peer) override;

 private:
  // Loads the module and makes the stack once; null when that failed. Blocks while loading.
  CallStack* stack();
  // The stack if it is already made; never loads.
  CallStack* madeStack();
  // Applies a setting now if the stack exists, and keeps it for when it is made.
  template <typename Keep>
  void setting(Keep keep);

  CallManagerOptions options_;
  const Loader load_;
  std::once_flag loaded_;
  std::once_flag preparing_;
  std::thread warmer_;  // the load Prepare starts; joined by the destructor

  std::mutex mu_;  // guards the kept settings, stack_ and error_
  std::shared_ptr<CallStack> stack_;
  std::atomic<bool> made_{false};
  std::string error_;
  std::optional<std::optional<protocol::TurnConfig>> turn_;
  std::optional<BuiltInRelays> relays_;
  std::map<std::string, bool> muted_;  // a call window may mute before its session exists
  ChannelCallback onDataChannel_;
  StateCallback onState_;
  RemoteAudioCallback onRemoteAudio_;
  RemoteVideoCallback onRemoteVideo_;
};

}  // namespace velto::webrtc
