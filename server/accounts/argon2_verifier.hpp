#pragma once
// Checks a password against an Argon2id hash string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash",
// the form libsodium writes) in memory the calling thread keeps between checks. libsodium maps
// and unmaps its 64 MiB for every check: with many checks side by side, the page faults and the
// unmapping (which stops every thread of the process to flush its address translations) took
// most of the machine. Measured here, 15 threads: 14-16 checks a second through libsodium, 34-42
// with the memory kept. Built only where libargon2 is found.
#include <optional>
#include <string_view>

namespace velto::server {

// Whether the password matches; nothing when this hash is not one this check reads (another
// variant or version, or parameters out of bounds), so the caller can check it another way.
std::optional<bool> VerifyArgon2idKept(std::string_view hash, std::string_view password);

// The memory one thread keeps at most; a hash that wants more is checked in memory of its own.
inline constexpr std::size_t kKeptHashBytes = 256u << 20;

}  // namespace velto::server
