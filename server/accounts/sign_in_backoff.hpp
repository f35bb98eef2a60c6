#pragma once
// Failed sign-ins counted per (user name, address): after a few free failures each further one
// doubles the wait before that pair may try again, up to a ceiling. A stranger guessing from
// elsewhere only ever slows themselves down; the owner, from their own address, is never made to
// wait for someone else's failures. Pairs quiet for long are forgotten; the table is bounded, the
// pair failing longest ago giving way first. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velto::server {

struct SignInBackoffSettings {
  int freeFailures = 3;  // failures before any wait
  double firstWaitSeconds = 1;
  double maxWaitSeconds = 15 * 60;
  double forgetAfterSeconds = 24 * 3600;  // quiet this long after its wait, a pair starts afresh
};

// The part of an address one party is taken to hold: the whole of an IPv4 address, the /64 of
// an IPv6 one (which one machine commonly has all of).
std::string AddressGroup(std::string_view address);

class SignInBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKeyBytes = 128;
  static constexpr std::size_t kMaxPairs = 100000;

  explicit SignInBackoff(SignInBackoffSettings settings);

  // How long the pair must still wait; zero when it may try.
  Clock::duration Wait(std::string_view name, std::string_view address,
                       Clock::time_point now = Clock::now());
  void Fail(std::string_view name, std::string_view address, Clock::time_point now = Clock::now());
  // A successful sign-in: the pair starts afresh.
  void Clear(std::string_view name, std::string_view address);
  std::size_t TrackedPairs();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point retryAt{};
    Clock::time_point quietFrom{};  // the later of the last failure and the end of its wait
  };
  static std::string keyOf(std::string_view name, std::string_view address);
  void sweep(Clock::time_point now);
  void forget(std::unordered_map<std::string, Entry>::iterator it);

  SignInBackoffSettings settings_;
  Clock::duration forgetAfter_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> pairs_;
  std::set<std::pair<Clock::time_point, std::string>> byQuiet_;
};

}  // namespace velto::server
