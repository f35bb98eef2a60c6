#pragma once
// One-time, thread-safe initialisation of libsodium.

namespace velto::e2ee {

// True once libsodium is initialised; the first caller initialises it.
bool SodiumReady();

inline constexpr char kSodiumInitError[] = "libsodium could not be initialised";

}  // namespace velto::e2ee
