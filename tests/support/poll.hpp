#pragma once
// Waiting for a condition in tests: poll it instead of sleeping a guessed time and comparing.
#include <chrono>
#include <functional>
#include <thread>

namespace velto::testing {

// True as soon as pred holds; false when it still does not after timeout.
inline bool PollUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace velto::testing
