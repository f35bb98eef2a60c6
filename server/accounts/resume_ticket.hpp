#pragma once
// Tickets that let a client that signed in recently sign in again without its password being
// checked. After a restart every client comes back at once, and checking each password (slow by
// design) would keep most of them waiting for minutes; a ticket is checked in microseconds.
//
// A ticket is its expiry and an HMAC-SHA256, under a key of the server's, over the user's name
// key, that expiry and the account's password hash: nothing is stored per ticket, a restart with
// the same key keeps them valid, and a new password makes every older ticket worthless. Tickets
// are bearer secrets: they travel only in the sign-in answer and the sign-in request, on the same
// link as the password. Thread-safe (immutable after construction).
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::server {

class ResumeTickets {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kMaxTicketBytes = 128;

  // The key comes from `keyFile`, which is made (owner only) when missing; with an empty path or
  // a file that cannot be read or made, a random key for this run only (`persistent()` false).
  ResumeTickets(const std::string& keyFile, double lifetimeSeconds);

  std::string Issue(std::string_view nameKey, std::string_view passwordHash,
                    std::int64_t now) const;
  bool Valid(std::string_view ticket, std::string_view nameKey, std::string_view passwordHash,
             std::int64_t now) const;
  bool persistent() const { return persistent_; }

 private:
  std::string mac(std::string_view nameKey, std::int64_t expiry,
                  std::string_view passwordHash) const;

  unsigned char key_[kKeyBytes];
  std::int64_t lifetime_;
  bool persistent_ = false;
};

}  // namespace velto::server
