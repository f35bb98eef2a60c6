#pragma once
// A list of subscribers to one kind of change. Any number of modules subscribe; notifying calls
// each in the order they subscribed, outside the list's lock, so a subscriber may subscribe or
// unsubscribe others (or itself) while it runs. A Subscription unsubscribes when it goes and may
// outlive the list. Calling the list (refreshSidebar()) notifies; it tests true when anyone
// listens.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::app {

// Ends one subscription when destroyed (or reset); movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  // Keeps the subscriber for the list's whole life.
  void release() { cancel_ = {}; }

 private:
  std::function<void()> cancel_;
};

template <class... Args>
class Observers {
 public:
  using Handler = std::function<void(const Args&...)>;

  [[nodiscard]] Subscription subscribe(Handler handler) {
    auto entry = std::make_shared<Entry>();
    entry->handler = std::move(handler);
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->entries.push_back(entry);
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, entry] {
      entry->live = false;
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard<std::mutex> lock(state->mu);
      std::erase(state->entries, entry);
    });
  }

  // For modules that stay as long as the application object.
  void subscribeForever(Handler handler) { subscribe(std::move(handler)).release(); }

  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      entries = state_->entries;
    }
    for (const auto& entry : entries)
      if (entry->live) entry->handler(args...);
  }

  void operator()(const Args&... args) const { notify(args...); }

  bool empty() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries.empty();
  }
  explicit operator bool() const { return !empty(); }

 private:
  struct Entry {
    Handler handler;
    std::atomic<bool> live{true};
  };
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velto::app
