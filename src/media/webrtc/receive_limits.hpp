#pragma once
// What a peer may make this machine store: a cap on one file's announced size, a quota of bytes
// per friend over a period, and room left on the Downloads disk. All is checked when a file is
// announced, before anything is written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velto::webrtc {

// Free bytes for an unprivileged user on the disk of a folder; nullopt when it cannot be told.
std::optional<std::int64_t> FreeSpaceOf(const std::filesystem::path& folder);

struct FileReceiveLimits {
  // A larger announced file is refused.
  std::int64_t maxFileSize = std::int64_t{16} << 30;
  // What one friend may send within quotaPeriod, counting what was received and the file
  // being received.
  std::int64_t quotaBytes = std::int64_t{32} << 30;
  std::chrono::seconds quotaPeriod{std::chrono::hours(24)};
  // Left free on the Downloads disk once the file is there.
  std::int64_t keepFree = std::int64_t{256} << 20;
  // A friend whose files failed this often within failurePeriod is not heard for the rest of
  // it: each failure is a row in the conversation, and a peer must not fill it with them.
  int maxFailures = 10;
  std::chrono::seconds failurePeriod{60};
  // Where the free space comes from; FreeSpaceOf when empty.
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeSpace;
};

// Each friend's bytes within the current period. Thread-safe.
class ReceiveQuota {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReceiveQuota(FileReceiveLimits limits) : limits_(std::move(limits)) {}

  // Holds `size` bytes for a file from the peer; the reason for the user when it would pass the
  // quota (nothing is held then).
  std::string Reserve(const std::string& peer, std::int64_t size,
                      Clock::time_point now = Clock::now());
  // The file ended: `used` of the `reserved` bytes count, the rest is given back.
  void Settle(const std::string& peer, std::int64_t reserved, std::int64_t used);
  // A file from the peer failed or was refused.
  void NoteFailure(const std::string& peer, Clock::time_point now = Clock::now());
  // Whether the peer's announcements are to be ignored now, after too many failures; `first`
  // is set the first time this is so within a period, for one log line.
  bool Silenced(const std::string& peer, bool& first, Clock::time_point now = Clock::now());

 private:
  struct Account {
    Clock::time_point periodStart{};
    std::int64_t used = 0;      // received this period
    std::int64_t reserved = 0;  // held for files being received
    Clock::time_point failuresStart{};
    int failures = 0;
    bool silenceLogged = false;
  };
  Account& account(const std::string& peer, Clock::time_point now);
  const FileReceiveLimits limits_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
};

}  // namespace velto::webrtc
