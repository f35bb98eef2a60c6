#pragma once
// Two test peers become friends through the client's own request and answer, and each has the
// other's key pinned before the test goes on.
#include <gtest/gtest.h>

#include <utility>

#include "testpeer_process.hpp"

namespace velto::testing {

inline void Befriend(TestPeer& a, TestPeer& b) {
  a.Call({{"cmd", "friend_request"}, {"to", b.Name()}});
  ASSERT_TRUE(b.Await([&](const Json& s) {
    for (const auto& n : s["pending"])
      if (n == a.Name()) return true;
    return false;
  }));
  b.Call({{"cmd", "answer"}, {"from", a.Name()}, {"accept", true}});
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}})
    ASSERT_TRUE(self->Await([](const Json& s) { return !s.value("peer_fingerprint", "").empty(); },
                            other->Name()));
}

}  // namespace velto::testing
