#pragma once
// The connection watchdog: remembers the server's last sign of life, repairs a silent
// connection by signing in again, and runs the network audit on request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sentinel/network_audit.hpp"

namespace velto::sentinel {

inline constexpr const char* kIssueStaleConnection = "stale_connection";

// Told the name of each detected issue; runs on the watch task.
using IssueHandler = std::function<void(const std::string& issue)>;
// Signs in again; the error text on failure, nothing on success.
using RepairAction = std::function<std::optional<std::string>()>;
// The password stored for the current user; empty when the store has none.
using PasswordSource = std::function<std::string()>;
using Connector = std::function<std::optional<std::string>(const std::string& password)>;

struct SentinelOptions {
  std::chrono::milliseconds watchPeriod = std::chrono::seconds(15);
  // A connection is stale when more than this has passed since the last heartbeat.
  std::chrono::milliseconds staleAfter = std::chrono::seconds(60);
  // The monotonic clock staleness is measured on; empty means steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  StunServer stun;
};

class Sentinel {
 public:
  explicit Sentinel(IssueHandler onIssue, SentinelOptions options = {});
  // Stops the watch task; waits for a repair in progress to return.
  ~Sentinel();
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  const IssueHandler OnIssue;

  std::chrono::system_clock::time_point LastHeartbeat() const;
  bool IsHealthy() const { return healthy_.load(); }

  // Any sign of life from the server; safe from any task.
  void Heartbeat();

  // Arms repair with this action. The first call starts the one watch task; later calls only
  // replace the action.
  void Watch(RepairAction repair);
  // Repair that reads the stored password at repair time and signs in with it.
  void Watch(PasswordSource storedPassword, Connector connect);
  // No further repairs until the next Watch; the task stays, idle. A repair already running
  // is not interrupted.
  void Disarm();

  AuditResult NetworkAudit() const;
  std::string GetDiagnosticSummaries() const;

 private:
  std::chrono::steady_clock::time_point monotonicNow() const;
  void run();
  void checkOnce(const RepairAction& repair);

  const SentinelOptions options_;

  mutable std::mutex heartbeatMu_;
  std::chrono::steady_clock::time_point lastBeat_;
  std::chrono::system_clock::time_point lastBeatWall_;

  std::atomic<bool> healthy_{true};

  std::mutex watchMu_;
  std::condition_variable wake_;
  RepairAction repair_;
  bool stopping_ = false;
  std::thread watchTask_;
};

}  // namespace velto::sentinel
