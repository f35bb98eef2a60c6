/*
 * Issues and checks sign-in tickets of the form "<expiry>.<mac>". The constructor settles the key
 * by loading it, creating it or falling back to a random one; after that Issue and Valid only read
 * it. Both go through mac, so a ticket is checked by computing it again from the name key, the
 * expiry it carries and the password hash passed in.
 */
#include "server/accounts/resume_ticket.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <charconv>

#include "common/log.hpp"

namespace velto::server {

namespace {

bool readKey(const std::string& path, unsigned char* key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char extra;
  // The extra one-byte read must hit the end of the file, so a key file that is too long is
  // refused just like one that is too short.
  bool ok =
      ::read(fd, key, ResumeTickets::kKeyBytes) == static_cast<ssize_t>(ResumeTickets::kKeyBytes) &&
      ::read(fd, &extra, 1) == 0;
  ::close(fd);
  return ok;
}

// Made once, owner only; a file someone else made first is read instead.
bool makeKey(const std::string& path, unsigned char* key) {
  randombytes_buf(key, ResumeTickets::kKeyBytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // An existing file of the wrong size also ends up here; it fails again and is left untouched,
  // and the constructor then takes a random key.
  if (fd < 0) return readKey(path, key);
  bool ok = ::write(fd, key, ResumeTickets::kKeyBytes) ==
                static_cast<ssize_t>(ResumeTickets::kKeyBytes) &&
            ::fsync(fd) == 0;
  ::close(fd);
  // A partly written key would be refused by readKey at later starts and would keep O_EXCL from
  // making a new one.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

ResumeTickets::ResumeTickets(const std::string& keyFile, double lifetimeSeconds)
    : lifetime_(static_cast<std::int64_t>(lifetimeSeconds)) {
  if (sodium_init() < 0) Logf("[Auth] libsodium could not start: no random source");
  persistent_ = !keyFile.empty() && (readKey(keyFile, key_) || makeKey(keyFile, key_));
  if (!persistent_) {
    // A failed read may have left part of a key behind, so the whole array is overwritten.
    randombytes_buf(key_, sizeof key_);
    if (!keyFile.empty())
      Logf("[Auth] no sign-in ticket key at %s: tickets last until the server stops",
           keyFile.c_str());
  }
}

std::string ResumeTickets::mac(std::string_view nameKey, std::int64_t expiry,
                               std::string_view passwordHash) const {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key_, sizeof key_);
  // Lengths first, so no two different inputs run together into the same bytes.
  auto part = [&](std::string_view s) {
    std::uint64_t n = s.size();
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(&n), sizeof n);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  part(nameKey);
  part(std::to_string(expiry));
  part(passwordHash);
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  char text[sodium_base64_ENCODED_LEN(sizeof out, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, out, sizeof out, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

std::string ResumeTickets::Issue(std::string_view nameKey, std::string_view passwordHash,
                                 std::int64_t now) const {
  std::int64_t expiry = now + lifetime_;
  return std::to_string(expiry) + "." + mac(nameKey, expiry, passwordHash);
}

bool ResumeTickets::Valid(std::string_view ticket, std::string_view nameKey,
                          std::string_view passwordHash, std::int64_t now) const {
  if (ticket.empty() || ticket.size() > kMaxTicketBytes || passwordHash.empty()) return false;
  auto dot = ticket.find('.');
  // A positive 64-bit number has at most 19 digits.
  if (dot == std::string_view::npos || dot == 0 || dot > 19) return false;
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(ticket.data(), ticket.data() + dot, expiry);
  // Digits must fill everything up to the dot, so "12x." is refused. The expiry second itself
  // still counts: with expiry 1000, a now of 1000 passes and 1001 does not.
  if (ec != std::errc{} || end != ticket.data() + dot || expiry < now) return false;
  std::string expected = mac(nameKey, expiry, passwordHash);
  std::string_view given = ticket.substr(dot + 1);
  // The sizes must agree first, because sodium_memcmp reads expected.size() bytes from both sides.
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace velto::server
