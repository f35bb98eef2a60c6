/*
 * A watch thread wakes on a fixed period, compares the age of the last heartbeat with the stale
 * limit and, when it is exceeded, reports the issue and runs the armed repair action. Heartbeat
 * moves the last beat forward, while Watch and Disarm replace the action. Two mutexes split the
 * state: heartbeatMu_ covers the beat times, watchMu_ the action, the stop flag and the start of
 * the thread. The audit calls use none of that state and run on the caller's thread.
 */
#include "sentinel/sentinel.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

#include "common/log.hpp"
#include "sentinel/diagnostic_report.hpp"

namespace velto::sentinel {

namespace {

std::string dateTimeText(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) return {};
  return text;
}

// A repair that throws must not take the watch task (and the process) down with it.
std::optional<std::string> runRepair(const RepairAction& repair) {
  try {
    return repair();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("repair threw an unknown exception");
  }
}

}  // namespace

Sentinel::Sentinel(IssueHandler onIssue, SentinelOptions options)
    : OnIssue(std::move(onIssue)), options_(std::move(options)) {
  // Construction counts as the first beat, so a full staleAfter passes before the first repair is
  // possible.
  lastBeat_ = monotonicNow();
  lastBeatWall_ = std::chrono::system_clock::now();
}

Sentinel::~Sentinel() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    // Set under the lock: otherwise the flag could change between the predicate check and the
    // sleep in run(), and the wake-up would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchTask_.joinable()) watchTask_.join();
}

std::chrono::steady_clock::time_point Sentinel::monotonicNow() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point Sentinel::LastHeartbeat() const {
  std::lock_guard<std::mutex> lock(heartbeatMu_);
  return lastBeatWall_;
}

void Sentinel::Heartbeat() {
  auto beat = monotonicNow();
  auto wall = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(heartbeatMu_);
  lastBeat_ = beat;
  lastBeatWall_ = wall;
}

void Sentinel::Watch(RepairAction repair) {
  LogLine("[Sentinel] Initializing health watch...");
  std::lock_guard<std::mutex> lock(watchMu_);
  repair_ = std::move(repair);
  if (!watchTask_.joinable()) watchTask_ = std::thread([this] { run(); });
}

void Sentinel::Watch(PasswordSource storedPassword, Connector connect) {
  Watch([storedPassword = std::move(storedPassword),
         connect = std::move(connect)]() -> std::optional<std::string> {
    return connect(storedPassword ? storedPassword() : std::string());
  });
}

void Sentinel::Disarm() {
  std::lock_guard<std::mutex> lock(watchMu_);
  repair_ = nullptr;
}

void Sentinel::run() {
  using Clock = std::chrono::steady_clock;
  // A zero period would spin; the shortest tick is a millisecond.
  const Clock::duration period =
      std::max<Clock::duration>(options_.watchPeriod, std::chrono::milliseconds(1));
  // Ticks follow the real steady_clock even when options_.now is set; that clock only decides
  // staleness.
  Clock::time_point next = Clock::now() + period;
  std::unique_lock<std::mutex> lock(watchMu_);
  for (;;) {
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    next += period;
    // A copy, so that Watch or Disarm can replace repair_ while this one runs with the lock
    // released.
    RepairAction repair = repair_;
    if (repair) {
      lock.unlock();
      checkOnce(repair);
      lock.lock();
    }
    // Like a ticker with room for one tick: after a long repair one overdue tick fires at
    // once and the others are dropped.
    const Clock::time_point now = Clock::now();
    // With a 15 s period and a repair of 40 s from the tick at 0, next is 15 and moves to 30: that
    // tick fires at once, and the following one is due at 45.
    if (next <= now) next += ((now - next) / period) * period;
  }
}

void Sentinel::checkOnce(const RepairAction& repair) {
  std::chrono::steady_clock::time_point last;
  std::chrono::system_clock::time_point lastWall;
  {
    std::lock_guard<std::mutex> lock(heartbeatMu_);
    last = lastBeat_;
    lastWall = lastBeatWall_;
  }
  if (monotonicNow() - last <= options_.staleAfter) return;

  Logf("[Sentinel] Detected stale connection (Last: %s). Repairing...",
       dateTimeText(lastWall).c_str());
  healthy_ = false;
  if (OnIssue) OnIssue(kIssueStaleConnection);

  if (auto error = runRepair(repair)) {
    Logf("[Sentinel] Repair failed: %s", error->c_str());
    // The last beat stays old here, so the next tick reports the issue and tries again.
    return;
  }
  LogLine("[Sentinel] Repair successful. Connection restored.");
  healthy_ = true;
  // Restarts the stale limit; without it the next tick would repair again.
  Heartbeat();
}

AuditResult Sentinel::NetworkAudit() const {
  return sentinel::NetworkAudit(options_.stun);
}

std::string Sentinel::GetDiagnosticSummaries() const {
  return formatDiagnosticReport(NetworkAudit());
}

}  // namespace velto::sentinel
