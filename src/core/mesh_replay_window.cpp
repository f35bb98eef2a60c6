/*
 * Decides whether a sender's frame is fresh, first by its time and then by that sender's own
 * record of remembered ids and a time floor. accept updates the record under the lock, and holds
 * reads the same ids later.
 */
#include "core/mesh_replay_window.hpp"

namespace velto::app {

MeshReplayWindow::MeshReplayWindow(std::chrono::milliseconds window, std::size_t perSender)
    : window_(window), perSender_(perSender == 0 ? 1 : perSender) {}

bool MeshReplayWindow::accept(const std::string& sender, const std::string& id, std::int64_t timeMs,
                              std::int64_t nowMs) {
  const std::int64_t span = window_.count();
  if (timeMs < nowMs - span || timeMs > nowMs + span) return false;
  std::lock_guard<std::mutex> lock(mu_);
  Seen& seen = senders_[sender];
  // Ids older than the window fail the time check anyway.
  while (!seen.order.empty() && seen.order.front().first < nowMs - span) {
    seen.ids.erase(seen.order.front().second);
    seen.order.pop_front();
  }
  if (timeMs <= seen.floorMs || seen.ids.count(id) != 0) return false;
  seen.order.emplace_back(timeMs, id);
  seen.ids.insert(id);
  if (seen.order.size() > perSender_) {
    // With perSender 2 and frames at 100, 200 and 300, the third pushes out 100 and the floor
    // becomes 100. Frames may arrive out of order, so max keeps the floor from sinking.
    seen.floorMs = std::max(seen.floorMs, seen.order.front().first);
    seen.ids.erase(seen.order.front().second);
    seen.order.pop_front();
  }
  return true;
}

bool MeshReplayWindow::holds(const std::string& sender, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = senders_.find(sender);
  return it != senders_.end() && it->second.ids.count(id) != 0;
}

}  // namespace velto::app
