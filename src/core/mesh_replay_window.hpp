#pragma once
// Which mesh frames were seen, per sender, so a recorded frame cannot be played again. A frame
// passes once, and only while its time is within the window around now; each sender keeps at
// most `perSender` ids, and when the oldest has to go, nothing at or before its time passes any
// more, so an id that was forgotten cannot come back. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace velto::app {

class MeshReplayWindow {
 public:
  explicit MeshReplayWindow(std::chrono::milliseconds window = std::chrono::minutes(10),
                            std::size_t perSender = 1024);

  // True, and the id remembered, when the frame is fresh.
  bool accept(const std::string& sender, const std::string& id, std::int64_t timeMs,
              std::int64_t nowMs);
  // Whether the id passed for the sender and is still remembered.
  bool holds(const std::string& sender, const std::string& id);

 private:
  struct Seen {
    std::deque<std::pair<std::int64_t, std::string>> order;  // as accepted
    std::set<std::string> ids;
    std::int64_t floorMs = INT64_MIN;  // nothing at or before this passes
  };
  const std::chrono::milliseconds window_;
  const std::size_t perSender_;
  std::mutex mu_;
  std::map<std::string, Seen> senders_;
};

}  // namespace velto::app
