/*
 * Turns a shared secret into a MAC key, seals outgoing messages with it and opens incoming ones.
 * FromFile reads and checks the key file and hands its text to FromSecret, the one place where a
 * BusSeal is made. Seal and Open both go through mac with the same parts in the same order, so a
 * change to either side must be made to the other. Open tests form and time first and computes the
 * MAC last.
 */
#include "server/cluster/bus_seal.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velto::server {

namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::string_view kContext = "vuruz bus v1";

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Cuts the text before the first blank off the header and returns it: "v1 n7 5" gives "v1" and
// leaves "n7 5". Without a blank it takes everything, and on an empty header it returns an empty
// field, which is how Open notices missing ones.
std::string_view NextField(std::string_view& header) {
  auto blank = header.find(' ');
  std::string_view field = header.substr(0, blank);
  header.remove_prefix(blank == std::string_view::npos ? header.size() : blank + 1);
  return field;
}

// Shared by every seal of the process: what one node sends is never sealed twice alike.
std::atomic<std::uint64_t> nextSequence{0};

bool IsDecimal(std::string_view s) {
  // The largest 64-bit count, 18446744073709551615, has 20 digits.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<BusSeal> BusSeal::FromSecret(std::string_view secret, std::string nodeId,
                                           std::string& error) {
  // Trimmed before it is measured and hashed, so a line feed at the end of the key file neither
  // counts nor changes the key: 31 characters and a line feed are refused.
  secret = Trimmed(secret);
  if (secret.size() < kMinSecretBytes) {
    error = "the bus key must hold at least " + std::to_string(kMinSecretBytes) + " characters";
    return std::nullopt;
  }
  // A repeated call returns 1, not an error, so several seals can be made in one process.
  if (sodium_init() < 0) {
    error = "libsodium could not start";
    return std::nullopt;
  }
  BusSeal seal;
  // Any text of enough entropy will do: hashed to the MAC key's size.
  crypto_generichash(seal.key_.data(), seal.key_.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size());
  // The id goes into the header as it is and must hold no blank, since Open would split it into
  // two fields and refuse the message.
  seal.nodeId_ = std::move(nodeId);
  return seal;
}

std::optional<BusSeal> BusSeal::FromFile(const std::string& path, std::string nodeId,
                                         std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot read the bus key file " + path;
    return std::nullopt;
  }
  // Any permission bit for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    error = "the bus key file " + path + " may be readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file marks the output stream as failed, not this one, so it gets past here and
  // FromSecret refuses it as too short.
  if (!in) {
    error = "cannot read the bus key file " + path;
    return std::nullopt;
  }
  std::string secret = text.str();
  auto seal = FromSecret(secret, std::move(nodeId), error);
  sodium_memzero(secret.data(), secret.size());
  if (!seal) error += " (" + path + ")";
  return seal;
}

std::array<unsigned char, 32> BusSeal::mac(std::string_view subject, std::string_view reply,
                                           std::string_view node, std::string_view millis,
                                           std::string_view sequence, std::string_view body) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key_.data(), key_.size(), 32);
  // Each part ends with a NUL, so no two different sets of parts hash alike (none holds one
  // but the body, which comes last).
  for (std::string_view part : {kContext, subject, reply, node, millis, sequence, body}) {
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
    static constexpr unsigned char kEnd = 0;
    crypto_generichash_update(&st, &kEnd, 1);
  }
  std::array<unsigned char, 32> out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

std::string BusSeal::Seal(std::string_view subject, std::string_view reply, std::string_view body,
                          std::chrono::system_clock::time_point now) const {
  std::string millis = std::to_string(Millis(now));
  // Relaxed order is enough: the count only has to differ between calls, and nothing else is
  // published through it.
  std::string sequence = std::to_string(nextSequence.fetch_add(1, std::memory_order_relaxed));
  auto tag = mac(subject, reply, nodeId_, millis, sequence, body);
  // 64 digits and the NUL that sodium_bin2hex writes; only the digits are appended below.
  char hex[2 * 32 + 1];
  sodium_bin2hex(hex, sizeof hex, tag.data(), tag.size());
  std::string out;
  // The 64 is the hex MAC, the 5 stands for four blanks and the line feed.
  out.reserve(kVersion.size() + nodeId_.size() + millis.size() + sequence.size() + 64 + 5 +
              body.size());
  out.append(kVersion).append(" ").append(nodeId_).append(" ").append(millis).append(" ");
  out.append(sequence).append(" ");
  out.append(hex, 64).append("\n").append(body);
  return out;
}

std::optional<BusSeal::Opened> BusSeal::Open(std::string_view subject, std::string_view reply,
                                             std::string_view data,
                                             std::chrono::system_clock::time_point now) const {
  // The header is short: a line feed far in is no header at all.
  auto lf = data.substr(0, 256).find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view header = data.substr(0, lf);
  std::string_view body = data.substr(lf + 1);
  if (NextField(header) != kVersion) return std::nullopt;
  std::string_view node = NextField(header);
  std::string_view millis = NextField(header);
  std::string_view sequence = NextField(header);
  std::string_view hex = NextField(header);
  // Text left over after the fifth field is refused as well, so the header has one accepted
  // layout.
  if (node.empty() || millis.empty() || !IsDecimal(sequence) || hex.size() != 64 || !header.empty())
    return std::nullopt;
  std::int64_t sent = 0;
  auto [end, ec] = std::from_chars(millis.data(), millis.data() + millis.size(), sent);
  // The number must fill the whole field: "12x" parses as 12 but stops early and is refused.
  if (ec != std::errc{} || end != millis.data() + millis.size()) return std::nullopt;
  std::int64_t skew = Millis(now) - sent;
  auto maxSkew = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxSkew).count();
  // Clocks may differ either way: 30000 ms early or late still passes, 30001 does not.
  if (skew > maxSkew || skew < -maxSkew) return std::nullopt;
  std::array<unsigned char, 32> claimed{};
  std::size_t length = 0;
  if (sodium_hex2bin(claimed.data(), claimed.size(), hex.data(), hex.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != claimed.size())
    return std::nullopt;
  // Computed over the time and sequence as they were received, not as parsed, so another spelling
  // of the same number does not match.
  auto expected = mac(subject, reply, node, millis, sequence, body);
  // Compares in constant time, so the time taken does not tell how many leading bytes were right.
  if (sodium_memcmp(claimed.data(), expected.data(), expected.size()) != 0) return std::nullopt;
  Opened opened{node, body, sent, {}};
  std::copy_n(expected.begin(), opened.id.size(), opened.id.begin());
  return opened;
}

}  // namespace velto::server
