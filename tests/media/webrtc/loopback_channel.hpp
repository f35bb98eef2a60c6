#pragma once
// Two ends of an in-memory data channel for tests: what one end sends is delivered to the
// other's message handler on a delivery thread of its own, in order, and counts as buffered
// until delivered. A delivery delay builds up a backlog so the sender's back-pressure shows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/webrtc/data_channel.hpp"

namespace velto::webrtc::testing {

class LoopbackChannel : public DataChannel {
 public:
  LoopbackChannel(std::string peer, std::chrono::microseconds delay)
      : peer_(std::move(peer)), delay_(delay) {}
  ~LoopbackChannel() override { stopThread(); }

  // Connects two ends and starts their delivery threads.
  static std::pair<std::shared_ptr<LoopbackChannel>, std::shared_ptr<LoopbackChannel>> Pair(
      const std::string& peerOfA, const std::string& peerOfB,
      std::chrono::microseconds delay = std::chrono::microseconds(0)) {
    auto a = std::make_shared<LoopbackChannel>(peerOfA, delay);
    auto b = std::make_shared<LoopbackChannel>(peerOfB, delay);
    a->other_ = b;
    b->other_ = a;
    a->start();
    b->start();
    return {a, b};
  }

  const std::string& Label() const override { return label_; }
  const std::string& Peer() const override { return peer_; }
  bool IsOpen() const override { return open_; }

  std::string Send(std::span<const std::uint8_t> message) override {
    if (!open_) return "data channel to " + peer_ + " is not open";
    if (message.size() > kMaxMessageBytes)
      return "message of " + std::to_string(message.size()) + " bytes is larger than 65536";
    std::lock_guard lock(mu_);
    queue_.emplace_back(message.begin(), message.end());
    buffered_ += message.size();
    peakBuffered_ = std::max(peakBuffered_.load(), buffered_.load());
    ++sent_;
    cv_.notify_all();
    return {};
  }
  std::size_t BufferedAmount() const override { return buffered_; }
  void SetBufferedAmountLowThreshold(std::size_t bytes) override { threshold_ = bytes; }
  void SetOnMessage(MessageHandler handler) override {
    std::lock_guard lock(handlerMu_);
    onMessage_ = std::move(handler);
  }
  void SetOnOpen(EventHandler handler) override {}
  void SetOnClose(EventHandler handler) override {
    std::lock_guard lock(handlerMu_);
    onClose_ = std::move(handler);
  }
  void SetOnBufferedAmountLow(EventHandler handler) override {
    std::lock_guard lock(handlerMu_);
    onLow_ = std::move(handler);
  }
  // Both ends close; each end's close handler fires. Undelivered messages are lost.
  void Close() override {
    closeEnd();
    if (auto other = other_.lock()) other->closeEnd();
  }

  // Waits until everything sent from this end has been delivered.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return (queue_.empty() && !delivering_) || !open_; });
  }
  std::size_t PeakBuffered() const { return peakBuffered_; }
  std::size_t MessagesSent() const { return sent_; }

 private:
  void start() {
    thread_ = std::thread([this] { deliver(); });
  }
  void stopThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void closeEnd() {
    if (!open_.exchange(false)) return;
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      buffered_ = 0;
    }
    cv_.notify_all();
    EventHandler onClose;
    {
      std::lock_guard lock(handlerMu_);
      onClose = onClose_;
    }
    if (onClose) onClose();
  }
  void deliver() {
    for (;;) {
      std::vector<std::uint8_t> message;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        message = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (auto other = other_.lock(); other && open_) {
        MessageHandler handler;
        {
          std::lock_guard lock(other->handlerMu_);
          handler = other->onMessage_;
        }
        const std::size_t size = message.size();
        if (handler) handler(std::move(message));
        const std::size_t before = buffered_.load();
        buffered_ -= std::min(before, size);
        if (before > threshold_ && buffered_ <= threshold_) {
          EventHandler low;
          {
            std::lock_guard lock(handlerMu_);
            low = onLow_;
          }
          if (low) low();
        }
      }
      {
        std::lock_guard lock(mu_);
        delivering_ = false;
      }
      cv_.notify_all();
    }
  }

  const std::string label_ = "velto-data";
  const std::string peer_;
  const std::chrono::microseconds delay_;
  std::weak_ptr<LoopbackChannel> other_;
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::size_t> peakBuffered_{0};
  std::atomic<std::size_t> threshold_{0};
  std::atomic<std::size_t> sent_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool delivering_ = false;
  bool stop_ = false;

  std::mutex handlerMu_;
  MessageHandler onMessage_;
  EventHandler onClose_;
  EventHandler onLow_;
  std::thread thread_;
};

}  // namespace velto::webrtc::testing
