#pragma once
// Several vuruz nodes on one PostgreSQL database and one nats-server, all real processes on
// loopback, with the account and friendship steps scenarios share. Clients pick their node.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "crypto/e2ee/e2ee.hpp"
#include "service_process.hpp"
#include "vuruz_process.hpp"
#include "ws_test_client.hpp"

namespace velto::testing {

using Client = std::unique_ptr<WsTestClient>;

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  virtual int Nodes() const { return 3; }
  // True: NATS speaks only TLS, with a certificate for "localhost" from a CA of the test's own,
  // and the nodes check it against that CA (NatsCa()).
  virtual bool NatsTls() const { return false; }
  std::filesystem::path NatsCa() const { return dir_ / "nats-ca.pem"; }

  VuruzProcess& node(int i) { return *nodes_.at(static_cast<std::size_t>(i)); }
  // The NATS server admits node "n<i>" as user "n<i>" with this password, allowed to publish
  // only under its own id, and one more user, kIntruder, who may publish anything: someone
  // else who reaches the bus.
  static std::string NatsPasswordOf(const std::string& nodeId) { return nodeId + "-bus-pw"; }
  static constexpr const char* kIntruder = "intruder";
  const std::filesystem::path& BusKeyFile() const { return busKey_; }
  NatsServer& nats() { return *nats_; }
  static PostgresServer& postgres() { return *postgres_; }
  // The database every node of this test shares.
  const std::string& DatabaseUrl() const { return dbUrl_; }
  // Starts node `i` again (after a stop or a kill) on its port.
  void StartNode(int i);

  Client Connect(int nodeIndex);
  static std::string PasswordOf(const std::string& name) { return name + "-Secret-9"; }
  // Registers and verifies through node 0.
  void CreateAccount(const std::string& name);
  // Signs in on node `nodeIndex` and announces the user's key; fails the test when refused.
  Client SignIn(int nodeIndex, const std::string& name, bool announce = true);
  Client NewUser(int nodeIndex, const std::string& name) {
    CreateAccount(name);
    return SignIn(nodeIndex, name);
  }
  // Friend request from a, accepted by b, wherever each is signed in; inboxes cleared after.
  void MakeFriends(const std::string& a, WsTestClient& ca, const std::string& b, WsTestClient& cb);

  static VuruzMessage Envelope(const std::string& type, const std::string& sender,
                               const std::string& recipient = {}, const std::string& body = {});

 private:
  static PostgresServer* postgres_;
  std::unique_ptr<NatsServer> nats_;
  std::vector<std::unique_ptr<VuruzProcess>> nodes_;
  std::filesystem::path dir_;
  std::filesystem::path busKey_;
  std::string dbUrl_;
  std::map<std::string, e2ee::KeyPair> keys_;
};

}  // namespace velto::testing
