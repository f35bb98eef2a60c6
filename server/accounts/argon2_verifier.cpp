/*
 * Recomputes an Argon2id hash from the salt and costs parsed out of the stored string and compares
 * the result in constant time. libargon2 gets its working memory through a callback that returns
 * the calling thread's mapping, and its free callback does nothing, so the next check on that
 * thread finds the pages still there. A string that does not parse, costs out of bounds and a
 * library error all give nothing instead of false.
 */
#include "server/accounts/argon2_verifier.hpp"

#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::server {

namespace {

// One mapping per thread, kept for the thread's life; huge pages where the kernel gives them,
// which also spares most address-translation misses.
struct KeptMemory {
  void* at = nullptr;
  std::size_t size = 0;
  ~KeptMemory() {
    if (at) munmap(at, size);
  }
  // Only grows: a smaller request gets the existing mapping. A larger one replaces it, and the old
  // contents are not carried over.
  std::uint8_t* get(std::size_t bytes) {
    if (bytes <= size) return static_cast<std::uint8_t*>(at);
    if (at) munmap(at, size);
    at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
      // Both are reset so that neither the destructor nor the next call unmaps MAP_FAILED or
      // trusts the old size.
      at = nullptr;
      size = 0;
      return nullptr;
    }
    // Only a hint; the mapping works without it, so the result is not checked.
    madvise(at, bytes, MADV_HUGEPAGE);
    size = bytes;
    return static_cast<std::uint8_t*>(at);
  }
};

thread_local KeptMemory kept;

int allocateKept(std::uint8_t** memory, std::size_t bytes) {
  *memory = kept.get(bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// Called by the library after each hash; unmapping here would undo the reuse.
void keep(std::uint8_t*, std::size_t) {}

// Reads "<name>=<number>" at the front of `s`, and the separator after it.
bool field(std::string_view& s, std::string_view name, std::uint32_t& value, char separator) {
  if (s.substr(0, name.size()) != name || s.size() <= name.size() || s[name.size()] != '=')
    return false;
  s.remove_prefix(name.size() + 1);
  // With name "m" and separator ',', "m=65536,t=2,p=1$" gives 65536 and leaves "t=2,p=1$". A
  // number at the very end is refused, since its separator must follow.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end == s.data() || end == s.data() + s.size() || *end != separator)
    return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()) + 1);
  return true;
}

bool base64(std::string_view text, std::vector<std::uint8_t>& out) {
  // Decoded bytes are never more than the characters, so this is room enough; the size is cut to
  // the real count afterwards.
  out.resize(text.size());
  std::size_t n = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return false;
  out.resize(n);
  return true;
}

}  // namespace

std::optional<bool> VerifyArgon2idKept(std::string_view hash, std::string_view password) {
  constexpr std::string_view kPrefix = "$argon2id$";
  if (hash.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view s = hash.substr(kPrefix.size());
  // m counts KiB: 65536 means 64 MiB, and 262144 (256 MiB) is the most accepted below.
  std::uint32_t version = 0, m = 0, t = 0, p = 0;
  if (!field(s, "v", version, '$') || version != ARGON2_VERSION_13 || !field(s, "m", m, ',') ||
      !field(s, "t", t, ',') || !field(s, "p", p, '$'))
    return std::nullopt;
  auto dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  std::vector<std::uint8_t> salt, expected;
  if (!base64(s.substr(0, dollar), salt) || !base64(s.substr(dollar + 1), expected))
    return std::nullopt;
  // Bounds of the parameters libsodium itself writes, and of what a thread keeps.
  if (p != 1 || t < 1 || t > 64 || m < 8 || static_cast<std::size_t>(m) * 1024 > kKeptHashBytes ||
      salt.size() < 8 || salt.size() > 64 || expected.size() < 16 || expected.size() > 64)
    return std::nullopt;
  // The library's length field has 32 bits, so a longer password would be cut by the cast.
  if (password.size() > 0xFFFFFFFFu) return false;
  std::vector<std::uint8_t> out(expected.size());
  std::string pwd(password);  // the library takes a mutable buffer
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocateKept;
  ctx.free_cbk = keep;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiped before the result is looked at, so the copy is cleared on the error path too.
  sodium_memzero(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return sodium_memcmp(out.data(), expected.data(), out.size()) == 0;
}

}  // namespace velto::server
