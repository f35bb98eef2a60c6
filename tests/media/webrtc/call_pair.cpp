/*
 * Runs two call stacks in one process and passes their signalling as closures through one queue,
 * run in posting order by one thread. Connect has alice make an offer and posts it; running that
 * message makes bob answer and posts the answer back, while candidates go through the same queue.
 * The waiting helpers then poll what each stack reports.
 */
#include "call_pair.hpp"

namespace velto::webrtc::testing {

Wire::Wire() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Tests the queue, not stop_, so a stop with two messages waiting still delivers both before
      // the thread returns.
      if (queue_.empty()) return;
      auto message = std::move(queue_.front());
      queue_.pop_front();
      // Messages post further messages, as the offer does with bob's answer, so running one with
      // mu_ held would deadlock in Post.
      lock.unlock();
      message();
      lock.lock();
      // Counted only after the message has returned, so Flush waits for its effects and not just
      // its removal from the queue.
      ++delivered_;
      cv_.notify_all();
    }
  });
}

Wire::~Wire() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Wire::Post(std::function<void()> message) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(message));
  ++posted_;
  cv_.notify_all();
}

void Wire::Flush() {
  std::unique_lock lock(mu_);
  // With 5 posted and 3 delivered this waits for two more; later posts do not extend the wait.
  // Called from inside a message it would never return, because that message is itself not yet
  // counted.
  const std::size_t target = posted_;
  cv_.wait(lock, [&] { return delivered_ >= target; });
}

CallManagerOptions CallPair::Loopback() {
  CallManagerOptions o;
  o.loopbackOnly = true;
  // The tests speak in steady tones, which noise suppression takes away as noise within seconds.
  o.noiseSuppression = false;
  return o;
}

std::unique_ptr<CallStack> CallPair::LinkedStack(CallManagerOptions options) {
  return std::make_unique<CallManager>(std::move(options));
}

CallPair::CallPair(CallManagerOptions aliceOptions, CallManagerOptions bobOptions,
                   StackFactory make)
    : alice(make(std::move(aliceOptions))), bob(make(std::move(bobOptions))) {}

CallPair::~CallPair() {
  wire.Flush();
  alice->EndCall("bob");
  bob->EndCall("alice");
  wire.Flush();
}

std::string CallPair::Connect(SessionMedia media) {
  auto offer = alice->CreateOffer(
      "bob",
      [this](const std::string& c) { wire.Post([this, c] { bob->AddICECandidate("alice", c); }); },
      config, media);
  if (!offer.ok()) return "CreateOffer: " + offer.error;
  std::string error;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  wire.Post([&, text = offer.description] {
    auto answer = bob->HandleOffer(
        "alice", text,
        [this](const std::string& c) {
          if (dropBobsCandidates) return;
          wire.Post([this, c] { alice->AddICECandidate("bob", c); });
        },
        config);
    std::string e = answer.ok() ? "" : "HandleOffer: " + answer.error;
    // Posted before done is set, so a Flush after Connect returns covers the answer too.
    if (answer.ok()) wire.Post([this, a = answer.description] { alice->HandleAnswer("bob", a); });
    // The message uses Connect's locals by reference, which holds because Connect blocks until
    // done. Notifying under mu keeps cv alive for the call.
    std::lock_guard lock(mu);
    error = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return error;
}

bool CallPair::WaitConnected(std::chrono::milliseconds timeout) {
  // The waits run one after the other, each with the full timeout, so 5 s can become about 10 s.
  return WaitState(*alice, "bob", ConnectionState::Connected, timeout) &&
         WaitState(*bob, "alice", ConnectionState::Connected, timeout);
}

bool CallPair::WaitState(CallStack& m, const std::string& peer, ConnectionState state,
                         std::chrono::milliseconds timeout) {
  return Eventually([&] { return m.StateOf(peer) == state; }, timeout);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero timeout checks it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velto::webrtc::testing
