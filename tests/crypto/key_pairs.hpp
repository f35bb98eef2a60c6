#pragma once
// Two fresh key pairs for the tests, one per user.
#include <gtest/gtest.h>

#include "crypto/e2ee/e2ee.hpp"

namespace velto::e2ee::testing {

struct TwoUsers {
  KeyPair alice;
  KeyPair bob;
};

inline TwoUsers MakeTwoUsers() {
  KeyPairResult a = GenerateKeyPair();
  KeyPairResult b = GenerateKeyPair();
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  return {a.pair, b.pair};
}

inline Bytes BytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace velto::e2ee::testing
