/*
 * Measures the free disk space of a folder and keeps per-peer accounts that limit how many bytes a
 * peer may send and how many failures it may cause within a period. A transfer first calls
 * Reserve, which holds its full size against the quota, and later Settle, which turns the hold
 * into bytes used. NoteFailure counts towards the limit that Silenced tests. The accounts are
 * shared under one mutex.
 */
#include "media/webrtc/receive_limits.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "media/webrtc/human_size.hpp"

namespace velto::webrtc {

std::optional<std::int64_t> FreeSpaceOf(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, so space kept for root is left out.
  const auto blocks = static_cast<unsigned long long>(s.f_bavail);
  const auto block = static_cast<unsigned long long>(s.f_frsize ? s.f_frsize : s.f_bsize);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // Dividing first avoids overflow in the product; a larger result is capped at the int64 maximum.
  if (block != 0 && blocks > kMax / block) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * block);
}

// Call with mu_ held. The two periods restart independently, and reserved survives both, since a
// transfer may span the boundary.
ReceiveQuota::Account& ReceiveQuota::account(const std::string& peer, Clock::time_point now) {
  // Forget friends whose periods are over and who hold nothing, so the table stays small.
  std::erase_if(accounts_, [&](const auto& e) {
    return e.first != peer && e.second.reserved == 0 &&
           now - e.second.periodStart >= limits_.quotaPeriod &&
           now - e.second.failuresStart >= limits_.failurePeriod;
  });
  auto [it, fresh] = accounts_.try_emplace(peer);
  Account& a = it->second;
  if (fresh || now - a.periodStart >= limits_.quotaPeriod) {
    a.periodStart = now;
    a.used = 0;
  }
  if (fresh || now - a.failuresStart >= limits_.failurePeriod) {
    a.failuresStart = now;
    a.failures = 0;
    a.silenceLogged = false;
  }
  return a;
}

void ReceiveQuota::NoteFailure(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++account(peer, now).failures;
}

bool ReceiveQuota::Silenced(const std::string& peer, bool& first, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Account& a = account(peer, now);
  if (a.failures < limits_.maxFailures) return false;
  // Only the first refusal in a failure period sets first; below the limit it is left untouched.
  first = !a.silenceLogged;
  a.silenceLogged = true;
  return true;
}

std::string ReceiveQuota::Reserve(const std::string& peer, std::int64_t size,
                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  Account& a = account(peer, now);
  const std::int64_t taken = a.used + a.reserved;
  // Compares with what remains, so taken + size cannot overflow: with a quota of 100 and 70 taken,
  // 30 fits and 31 is refused.
  if (size > limits_.quotaBytes - std::min(taken, limits_.quotaBytes)) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(limits_.quotaPeriod).count();
    const std::string period = hours == 24 ? "a day" : "per " + std::to_string(hours) + " hours";
    return "files from " + peer + " are limited to " + humanSize(limits_.quotaBytes) + " " +
           period + " (" + humanSize(taken) + " received already, this one is " + humanSize(size) +
           ")";
  }
  a.reserved += size;
  return {};
}

void ReceiveQuota::Settle(const std::string& peer, std::int64_t reserved, std::int64_t used) {
  std::lock_guard lock(mu_);
  const auto it = accounts_.find(peer);
  if (it == accounts_.end()) return;
  it->second.reserved = std::max<std::int64_t>(0, it->second.reserved - reserved);
  // Reserving 50 and receiving 20 charges 20 and frees 30. The clamp needs reserved to be
  // non-negative.
  it->second.used += std::clamp<std::int64_t>(used, 0, reserved);
}

}  // namespace velto::webrtc
