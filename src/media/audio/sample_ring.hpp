#pragma once
// A bounded first-in first-out queue for one producer and one consumer thread, without locks:
// the capture queue between PulseAudio's record callback and the microphone pump.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace velto::audio {

template <typename T>
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : slots_(capacity + 1) {}

  // Producer. False, and nothing stored, when full.
  bool TryPush(T value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = (tail + 1) % slots_.size();
    if (next == head_.load(std::memory_order_acquire)) return false;
    slots_[tail] = value;
    tail_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer. False when empty.
  bool TryPop(T& value) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    value = slots_[head];
    head_.store((head + 1) % slots_.size(), std::memory_order_release);
    return true;
  }

  std::size_t Capacity() const { return slots_.size() - 1; }
  // Consumer: how many are queued (at least; the producer may be adding more).
  std::size_t Size() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return (tail + slots_.size() - head) % slots_.size();
  }
  // Consumer: drops up to n of the oldest.
  void Drop(std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    n = std::min(n, Size());
    head_.store((head + n) % slots_.size(), std::memory_order_release);
  }

 private:
  std::vector<T> slots_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

}  // namespace velto::audio
