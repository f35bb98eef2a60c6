#pragma once
// Registration through the client itself, as every end-to-end scenario starts its users.
#include <gtest/gtest.h>

#include <string>

#include "testpeer_process.hpp"
#include "vuruz_process.hpp"

namespace velto::testing {

// Registers p's user through the client on url, reads the code the server mailed to email and
// confirms it. Fails the calling test when a step does not work.
inline void RegisterAndVerifyThroughClient(TestPeer& p, VuruzProcess& server,
                                           const std::string& url, const std::string& password,
                                           const std::string& email) {
  const std::string& name = p.Name();
  Json reg = p.Call({{"cmd", "register"},
                     {"user", name},
                     {"password", password},
                     {"email", email},
                     {"server", url}});
  ASSERT_TRUE(reg.value("pending", false)) << reg.dump();
  auto code = server.CodeFor(email);
  ASSERT_TRUE(code);
  p.Call({{"cmd", "verify"}, {"user", name}, {"code", *code}});
}

}  // namespace velto::testing
