#pragma once
// A test that runs against its own vuruz process, with helpers for the steps most scenarios
// share: accounts, sign-in with a key announcement, friendships.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "crypto/e2ee/e2ee.hpp"
#include "vuruz_process.hpp"
#include "ws_test_client.hpp"

namespace velto::testing {

using Client = std::unique_ptr<WsTestClient>;

class VuruzTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Flags for this suite's server besides the base ones.
  virtual std::vector<std::string> ExtraArgs() const { return {}; }

  VuruzProcess& server() { return *server_; }
  // Stops the server and starts it again on the same data and port.
  void Restart();

  Client Connect(const ConnectOptions& options = {});
  static std::string PasswordOf(const std::string& name) { return name + "-Secret-9"; }
  static std::string EmailOf(const std::string& name) { return name + "@example.test"; }

  // The one reply to a "register" on a connection of its own.
  std::optional<VuruzMessage> Register(const std::string& name, const std::string& password,
                                       const std::string& email);
  std::optional<VuruzMessage> Verify(const std::string& name, const std::string& code);
  // Registers and verifies; fails the test when that does not work.
  void CreateAccount(const std::string& name);
  // The "auth_result" for these credentials on `client`.
  std::optional<VuruzMessage> Auth(WsTestClient& client, const std::string& name,
                                   const std::string& password);
  // Signs in (the account must exist) and, when `announce`, sends the presence announcement with
  // the user's key.
  Client SignIn(const std::string& name, bool announce = true);
  // Creates, signs in and announces.
  Client NewUser(const std::string& name) {
    CreateAccount(name);
    return SignIn(name);
  }
  // Friend request from a, accepted by b; both inboxes are cleared afterwards.
  void MakeFriends(const std::string& a, WsTestClient& ca, const std::string& b, WsTestClient& cb);
  const e2ee::KeyPair& KeyOf(const std::string& name);

  static VuruzMessage Envelope(const std::string& type, const std::string& sender,
                               const std::string& recipient = {}, const std::string& body = {});

 private:
  std::unique_ptr<VuruzProcess> server_;
  std::filesystem::path dir_;
  std::map<std::string, e2ee::KeyPair> keys_;
};

}  // namespace velto::testing
