#pragma once
// What file senders and receivers report while a transfer runs, for the conversation's progress
// row: one update on start, throttled progress, and one final update.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velto::webrtc {

enum class TransferDirection { Outgoing, Incoming };
enum class TransferState { Queued, Running, Finished, Failed, Cancelled };

struct TransferUpdate {
  std::uint64_t id = 0;
  TransferDirection direction = TransferDirection::Outgoing;
  TransferState state = TransferState::Queued;
  std::string peer;
  std::string name;             // the name shown: the local name, or the name saved under
  std::int64_t totalBytes = 0;  // the file's size, or the size the peer announced
  std::int64_t doneBytes = 0;
  double bytesPerSecond = 0;   // average since the transfer started
  std::filesystem::path path;  // the file sent, or the received file once it is saved
  std::string error;           // why it failed
};

using TransferCallback = std::function<void(const TransferUpdate&)>;

// A fresh id for a transfer, unique in this process.
std::uint64_t NextTransferId();

// Throttles progress updates and computes the average rate.
class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};

  void Start(Clock::time_point now = Clock::now()) {
    start_ = now;
    last_ = now;
  }
  // True when a progress update is due (at most one per kInterval).
  bool Due(Clock::time_point now = Clock::now()) {
    if (now - last_ < kInterval) return false;
    last_ = now;
    return true;
  }
  double Rate(std::int64_t bytes, Clock::time_point now = Clock::now()) const {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  }

 private:
  Clock::time_point start_{};
  Clock::time_point last_{};
};

}  // namespace velto::webrtc
