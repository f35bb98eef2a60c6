/*
 * Builds the default call configuration: one credential-free entry per STUN host, such as
 * "stun:stun.l.google.com:19302".
 */
#include "core/call_service.hpp"

namespace velto::app {

CallConfiguration DefaultCallConfiguration() {
  CallConfiguration c;
  for (const char* host : {"stun.l.google.com", "stun1.l.google.com", "stun2.l.google.com"})
    c.iceServers.push_back(IceServer{{std::string("stun:") + host + ":19302"}, {}, {}});
  return c;
}

}  // namespace velto::app
