/*
 * Puts a stack that is created on demand behind the CallStack interface. Operations that start or
 * continue a session, and ICEServers, go through stack(), which loads on first use and blocks.
 * Session queries, EndCall and WriteAudio use madeStack() and behave as if no session existed
 * until the stack is made. Settings go through setting(), which runs under mu_, so each is either
 * kept for the replay in stack() or reaches the made stack.
 */
#include "media/webrtc/module_call_stack.hpp"

#include "common/log.hpp"

namespace velto::webrtc {

ModuleCallStack::ModuleCallStack(CallManagerOptions options, Loader load)
    : options_(std::move(options)), load_(load) {}

ModuleCallStack::~ModuleCallStack() {
  // The loading thread uses this object's members, so it must finish before they are destroyed.
  if (warmer_.joinable()) warmer_.join();
}

CallStack* ModuleCallStack::stack() {
  // call_once holds other callers until the first finishes, and a failed load counts as done, so
  // later calls get null without another try. load_() runs before mu_ is taken: settings can still
  // be kept while it works, and the replay below picks them up.
  std::call_once(loaded_, [this] {
    const LoadedMediaModule& loaded = load_();
    std::lock_guard lock(mu_);
    if (!loaded.module) {
      error_ = loaded.error.empty() ? "calls unavailable" : loaded.error;
      Logf("[WebRTC] %s", error_.c_str());
      return;
    }
    stack_ = loaded.module->createCalls(options_);
    if (!stack_) {
      error_ = "calls unavailable: the media module made no call stack";
      return;
    }
    // The outer optional tells whether SetTurnConfig was called at all, so a call with an empty
    // config is handed over too.
    if (turn_) stack_->SetTurnConfig(*turn_);
    if (relays_) stack_->SetDefaultRelays(*relays_);
    for (const auto& [peer, on] : muted_) stack_->SetMuted(peer, on);
    muted_.clear();
    if (onDataChannel_) stack_->SetOnDataChannel(onDataChannel_);
    if (onState_) stack_->SetOnConnectionState(onState_);
    if (onRemoteAudio_) stack_->SetOnRemoteAudio(onRemoteAudio_);
    if (onRemoteVideo_) stack_->SetOnRemoteVideo(onRemoteVideo_);
    // Set last, since madeStack() reads it without mu_: whoever sees true finds stack_ filled and
    // the kept settings applied.
    made_ = true;
  });
  return madeStack();
}

CallStack* ModuleCallStack::madeStack() {
  // stack_ is set once, before made_, and kept until the destructor.
  return made_ ? stack_.get() : nullptr;
}

std::string ModuleCallStack::LoadError() {
  std::lock_guard lock(mu_);
  return error_;
}

template <typename Keep>
void ModuleCallStack::setting(Keep keep) {
  // Holding mu_ across keep puts a setting wholly before the replay or wholly after it, so none is
  // lost between the two.
  std::lock_guard lock(mu_);
  keep(made_ ? stack_.get() : nullptr);
}

void ModuleCallStack::Prepare() {
  std::call_once(preparing_, [this] {
    warmer_ = std::thread([this] {
      if (auto* s = stack()) s->Prepare();
    });
  });
}

OfferResult ModuleCallStack::CreateOffer(const std::string& peer, CandidateCallback onCandidate,
                                         const Configuration& config, SessionMedia media) {
  if (auto* s = stack()) return s->CreateOffer(peer, std::move(onCandidate), config, media);
  return OfferResult{nullptr, {}, LoadError()};
}

OfferResult ModuleCallStack::HandleOffer(const std::string& peer, const std::string& offerJson,
                                         CandidateCallback onCandidate,
                                         const Configuration& config) {
  if (auto* s = stack()) return s->HandleOffer(peer, offerJson, std::move(onCandidate), config);
  return OfferResult{nullptr, {}, LoadError()};
}

std::string ModuleCallStack::HandleAnswer(const std::string& peer, const std::string& answerJson) {
  if (auto* s = stack()) return s->HandleAnswer(peer, answerJson);
  return LoadError();
}

std::string ModuleCallStack::AddICECandidate(const std::string& peer,
                                             const std::string& candidateJson) {
  if (auto* s = stack()) return s->AddICECandidate(peer, candidateJson);
  return LoadError();
}

// Without the stack there is no session: nothing to end or ask about.
void ModuleCallStack::EndCall(const std::string& peer) {
  if (auto* s = madeStack()) s->EndCall(peer);
}

void ModuleCallStack::SetMuted(const std::string& peer, bool muted) {
  setting([&](CallStack* s) {
    if (s) {
      s->SetMuted(peer, muted);
    } else {
      // SetMuted("a", true) before the load stores muted_["a"]; stack() passes it on and clears
      // the map, and from then on the stack alone holds the mutes.
      muted_[peer] = muted;
    }
  });
}

bool ModuleCallStack::isMuted(const std::string& peer) {
  // Locks instead of using madeStack(): between reading made_ as false and searching muted_, the
  // replay could empty the map and a muted peer would read as unmuted.
  std::lock_guard lock(mu_);
  if (made_) return stack_->isMuted(peer);
  auto it = muted_.find(peer);
  return it != muted_.end() && it->second;
}

bool ModuleCallStack::HasSession(const std::string& peer) {
  auto* s = madeStack();
  return s && s->HasSession(peer);
}

ConnectionState ModuleCallStack::StateOf(const std::string& peer) {
  if (auto* s = madeStack()) return s->StateOf(peer);
  return ConnectionState::New;
}

std::string ModuleCallStack::WriteAudio(const std::string& peer,
                                        std::span<const std::uint8_t> frame, int durationMs) {
  // Neither loads nor waits: until the stack is made the frame is dropped with the error below.
  if (auto* s = madeStack()) return s->WriteAudio(peer, frame, durationMs);
  return "no session with " + peer;
}

std::shared_ptr<DataChannel> ModuleCallStack::DataChannelFor(const std::string& peer) {
  if (auto* s = madeStack()) return s->DataChannelFor(peer);
  return nullptr;
}

std::vector<IceServer> ModuleCallStack::ICEServers() {
  // A failed load gives an empty list here; LoadError() has the reason.
  if (auto* s = stack()) return s->ICEServers();
  return {};
}

void ModuleCallStack::SetTurnConfig(const std::optional<protocol::TurnConfig>& turn) {
  setting([&](CallStack* s) {
    turn_ = turn;
    if (s) s->SetTurnConfig(turn);
  });
}

void ModuleCallStack::SetDefaultRelays(const BuiltInRelays& relays) {
  setting([&](CallStack* s) {
    relays_ = relays;
    if (s) s->SetDefaultRelays(relays);
  });
}

void ModuleCallStack::SetCaptureSource(const std::string& source) {
  setting([&](CallStack* s) {
    // Kept in options_ itself, which createCalls reads, so the replay needs no line for it.
    options_.captureSource = source;
    if (s) s->SetCaptureSource(source);
  });
}

void ModuleCallStack::SetEchoCancellation(bool on) {
  setting([&](CallStack* s) {
    options_.echoCancellation = options_.noiseSuppression = on;
    if (s) s->SetEchoCancellation(on);
  });
}

void ModuleCallStack::SetOnDataChannel(ChannelCallback callback) {
  setting([&](CallStack* s) {
    onDataChannel_ = callback;
    if (s) s->SetOnDataChannel(std::move(callback));
  });
}

void ModuleCallStack::SetOnConnectionState(StateCallback callback) {
  setting([&](CallStack* s) {
    onState_ = callback;
    if (s) s->SetOnConnectionState(std::move(callback));
  });
}

void ModuleCallStack::SetOnRemoteAudio(RemoteAudioCallback callback) {
  setting([&](CallStack* s) {
    onRemoteAudio_ = callback;
    if (s) s->SetOnRemoteAudio(std::move(callback));
  });
}

void ModuleCallStack::SetOnRemoteVideo(RemoteVideoCallback callback) {
  setting([&](CallStack* s) {
    onRemoteVideo_ = callback;
    if (s) s->SetOnRemoteVideo(std::move(callback));
  });
}

}  // namespace velto::webrtc
