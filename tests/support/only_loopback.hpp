#pragma once
// Tests that multicast or bind on every interface run only in a network namespace of their own,
// where loopback is the one interface: outside one, their traffic would leave the machine.
#include <ifaddrs.h>

#include <string>

namespace velto::testing {

inline bool OnlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (std::string(i->ifa_name) != "lo") only = false;
  freeifaddrs(list);
  return only;
}

}  // namespace velto::testing
