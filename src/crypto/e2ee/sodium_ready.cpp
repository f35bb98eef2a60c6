#include "crypto/e2ee/sodium_ready.hpp"

#include <sodium.h>

namespace velto::e2ee {

bool SodiumReady() {
  // A function-local static is initialised exactly once even with concurrent first callers.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace velto::e2ee
