// Sign-ins that wait for their password check: the wait is the server's, a sign-in whose
// connection has gone is not checked, answers come in the order asked, and beyond the queue's
// bound clients are told when to come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "raw_ws_client.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

// One checker and a hash slow enough that a handful of sign-ins make a queue.
std::vector<std::string> slowChecks(std::vector<std::string> more) {
  std::vector<std::string> args = {"--worker-threads",  "1",       "--pwhash-opslimit", "16",
                                   "--pwhash-memlimit", "33554432"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string userName(int i) {
  return "queued" + std::to_string(i);
}

// Connections that each ask to sign in as one of the accounts, all at once.
class SignInQueueTest : public VuruzTest {
 protected:
  void CreateAccounts(int n) {
    for (int i = 0; i < n; ++i) CreateAccount(userName(i));
  }
  std::vector<Client> AskAll(int n) {
    std::vector<Client> clients;
    for (int i = 0; i < n; ++i) clients.push_back(Connect());
    for (int i = 0; i < n; ++i)
      clients[i]->Send(Envelope("auth", userName(i), "", PasswordOf(userName(i))));
    return clients;
  }
};

class SignInQueueIdle : public SignInQueueTest {
  std::vector<std::string> ExtraArgs() const override {
    // Pings after 0.2 s of silence, the end after 0.4 s; a sign-in deadline as short; the queue
    // itself may hold a minute.
    return slowChecks({"--idle-timeout", "0.4", "--auth-timeout", "0.4", "--sign-in-queue", "60"});
  }
};

TEST_F(SignInQueueIdle, AClientAwaitingItsAnswerIsNeitherIdleDroppedNorTimedOut) {
  constexpr int kClients = 12;
  CreateAccounts(kClients);
  auto start = std::chrono::steady_clock::now();
  auto clients = AskAll(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto r = clients[i]->Expect("auth_result", 60s);
    ASSERT_TRUE(r) << userName(i) << " got no answer";
    EXPECT_EQ(r->Status, "ok") << userName(i) << ": " << r->Error;
  }
  // The queue really outlasted both limits, or the test proved nothing.
  ASSERT_GT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_FALSE(server().Logged("no sign-in within"));
  EXPECT_FALSE(server().Logged("ping unanswered"));
  for (auto& c : clients) EXPECT_FALSE(c->IsClosed());
}

class SignInQueueOrder : public SignInQueueTest {
  std::vector<std::string> ExtraArgs() const override {
    return slowChecks({"--sign-in-queue", "60"});
  }
};

TEST_F(SignInQueueOrder, ASignInWhoseConnectionClosedIsNotChecked) {
  constexpr int kClients = 6;
  constexpr int kStaying = 3;
  CreateAccounts(kClients);
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  // The first three hold the checker while the last three ask and leave again; each group's
  // requests are out (and read) before the next step.
  for (int i = 0; i < kClients; ++i) {
    clients[i]->Send(Envelope("auth", userName(i), "", PasswordOf(userName(i))));
    if (i == kStaying - 1 || i == kClients - 1) std::this_thread::sleep_for(100ms);
  }
  for (int i = kStaying; i < kClients; ++i) clients[i]->Close();
  for (int i = 0; i < kStaying; ++i) {
    auto r = clients[i]->Expect("auth_result", 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
  }
  for (int i = kStaying; i < kClients; ++i) {
    EXPECT_TRUE(server().WaitForLog(
        "sign-in of " + userName(i) + " from 127.0.0.1 dropped: the connection closed", 30s))
        << userName(i);
    EXPECT_FALSE(server().Logged(userName(i) + " signed in"));
  }
}

TEST_F(SignInQueueOrder, WaitingSignInsAreAnsweredInTheOrderAsked) {
  constexpr int kClients = 6;
  CreateAccounts(kClients);
  std::vector<std::unique_ptr<RawWsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawWsClient>());
    ASSERT_TRUE(clients[i]->Connect(server().Port()));
    ASSERT_TRUE(clients[i]->SendText(
        protocol::EncodeFrame(Envelope("auth", userName(i), "", PasswordOf(userName(i))))));
    // The answer to a ping sent after it shows the server has taken the sign-in (it reads
    // control frames while the answer is owed), so the order asked is the server's too.
    ASSERT_TRUE(clients[i]->SendFrame(9, "p"));
    std::optional<RawWsClient::Frame> f;
    while ((f = clients[i]->Read(30s)) && f->opcode != 10) {
    }
    ASSERT_TRUE(f) << userName(i) << ": no pong";
  }
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->ReadTextContaining("auth_result", 30s)) << userName(i);
  // The line follows the answer.
  ASSERT_TRUE(server().WaitForLog(userName(kClients - 1) + " signed in", 5s));
  std::string log = server().Log();
  std::size_t last = 0;
  for (int i = 0; i < kClients; ++i) {
    auto at = log.find(userName(i) + " signed in");
    ASSERT_NE(at, std::string::npos) << userName(i);
    EXPECT_GE(at, last) << userName(i) << " was answered before an earlier one";
    last = at;
  }
}

class SignInQueueFull : public SignInQueueTest {
  std::vector<std::string> ExtraArgs() const override {
    return slowChecks({"--sign-in-queue", "0.3"});
  }
};

TEST_F(SignInQueueFull, BeyondItsBoundClientsAreToldWhenToComeBackAndLetGo) {
  constexpr int kClients = 12;
  CreateAccounts(kClients);
  auto clients = AskAll(kClients);
  int ok = 0, deferred = 0;
  for (int i = 0; i < kClients; ++i) {
    auto r = clients[i]->Expect("auth_result", 60s);
    ASSERT_TRUE(r) << userName(i);
    if (r->Status == "ok") {
      ++ok;
      EXPECT_TRUE(r->RetryAfter.empty());
      continue;
    }
    ++deferred;
    EXPECT_EQ(r->Status, "error");
    EXPECT_EQ(r->Error, "server busy, try again later");
    int seconds = std::atoi(r->RetryAfter.c_str());
    EXPECT_GE(seconds, 1) << "retry_after \"" << r->RetryAfter << "\"";
    EXPECT_LE(seconds, 30);
    // The connection is not held open for a wait the client spends elsewhere.
    EXPECT_TRUE(clients[i]->WaitClosed(5s));
    EXPECT_EQ(clients[i]->CloseCode(), 1013);
  }
  EXPECT_GE(ok, 1);
  EXPECT_GE(deferred, 1);
  EXPECT_TRUE(server().Logged("deferred:"));
  // Coming back later works.
  auto again = Connect();
  std::optional<VuruzMessage> r;
  for (int attempt = 0; attempt < 40; ++attempt) {
    r = Auth(*again, userName(kClients - 1), PasswordOf(userName(kClients - 1)));
    if (r && r->Status == "ok") break;
    again = Connect();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "ok");
}

}  // namespace
}  // namespace velto::testing
