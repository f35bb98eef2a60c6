// Any datagram a remote sends must parse without fault; a result is always a short endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sentinel/stun_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string endpoint =
      velto::sentinel::parseSTUNMappedAddress(std::span<const std::uint8_t>(data, size));
  if (endpoint.size() > sizeof("255.255.255.255:65535") - 1) std::abort();
  return 0;
}
