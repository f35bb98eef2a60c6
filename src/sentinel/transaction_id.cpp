/*
 * Fills the ID from getrandom and takes the bytes still missing from random_device.
 */
#include "sentinel/transaction_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace velto::sentinel {

StunTransactionId randomTransactionId() {
  StunTransactionId id{};
  std::size_t filled = 0;
  while (filled < id.size()) {
    // May deliver fewer bytes than asked, so the loop continues at filled; an interrupted call is
    // retried, other errors go to the fallback.
    ssize_t n = getrandom(id.data() + filled, id.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < id.size()) {
    // Kernels without getrandom: random_device reads the same entropy pool.
    std::random_device device;
    for (std::size_t i = filled; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(device());
  }
  return id;
}

}  // namespace velto::sentinel
