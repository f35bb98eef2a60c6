/*
 * Gives each test a server process of its own in a fresh temporary directory and drives it over
 * real WebSocket connections. SetUp settles the command line, including a database of its own when
 * the flows run on Postgres, before it starts the process. The account helpers build on one
 * another: registration leads to a mailed code, the code goes back in a verification, and sign-in
 * uses the password derived from the name. Key pairs are kept per name for the length of a test,
 * so a user announces the same key on every connection.
 */
#include "vuruz_fixture.hpp"

#include <algorithm>
#include <cstdio>

#include "scenario_steps.hpp"

#include "service_process.hpp"

namespace velto::testing {

#ifdef VURUZ_FLOWS_ON_POSTGRES
namespace {
// One cluster per test process; every test's server gets a database of its own.
PostgresServer& SharedPostgres() {
  static PostgresServer server;
  return server;
}
}  // namespace
#endif

void VuruzTest::SetUp() {
  dir_ = MakeTempDir("vuruz-test");
  ASSERT_FALSE(dir_.empty());
  // Small thread counts: many of these servers run side by side under CTest.
  auto args = ExtraArgs();
#ifdef VURUZ_FLOWS_ON_POSTGRES
  // Runs for every test although the cluster is shared, so Start on a cluster already running has
  // to report success with an empty string too.
  ASSERT_EQ(SharedPostgres().Start(), "");
  std::string url = SharedPostgres().CreateDatabase();
  ASSERT_FALSE(url.empty());
  args.insert(args.end(), {"--db", url});
#endif
  // A suite's own count stands.
  for (const char* flag : {"--io-threads", "--worker-threads"})
    if (std::find(args.begin(), args.end(), flag) == args.end())
      args.insert(args.end(), {flag, "2"});
  server_ = std::make_unique<VuruzProcess>(dir_, args);
  ASSERT_EQ(server_->Start(), "");
}

void VuruzTest::TearDown() {
  // gtest calls TearDown even after a fatal failure in SetUp, which may have returned before
  // server_ was created.
  if (server_) {
    server_->Stop();
    if (HasFailure()) std::fprintf(stderr, "--- vuruz log ---\n%s\n", server_->Log().c_str());
    // Kept on failure for a look at the database and the outbox.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
}

void VuruzTest::Restart() {
  // A server that had to be killed (-1) or exited with an error fails the test here, but the start
  // below is still tried.
  EXPECT_EQ(server_->Stop(), 0);
  ASSERT_EQ(server_->Start(), "");
}

// A failed handshake is recorded as a test failure, yet the client is still returned, so callers
// never get a null pointer.
Client VuruzTest::Connect(const ConnectOptions& options) {
  auto c = std::make_unique<WsTestClient>();
  EXPECT_EQ(c->Connect(server_->Port(), options), "");
  return c;
}

VuruzMessage VuruzTest::Envelope(const std::string& type, const std::string& sender,
                                 const std::string& recipient, const std::string& body) {
  return MakeEnvelope(type, sender, recipient, body);
}

std::optional<VuruzMessage> VuruzTest::Register(const std::string& name,
                                                const std::string& password,
                                                const std::string& email) {
  auto c = Connect();
  VuruzMessage m = Envelope("register", name, "", password);
  m.Email = email;
  c->Send(m);
  // Next takes whatever type comes first, keep-alives aside, so a refusal sent under another type
  // reaches the caller as well.
  return c->Next();
}

std::optional<VuruzMessage> VuruzTest::Verify(const std::string& name, const std::string& code) {
  auto c = Connect();
  c->Send(Envelope("verify_email", name, "", code));
  return c->Expect("register_result");
}

// Each ASSERT guards the dereference after it. It ends this helper alone, so NewUser still goes on
// to SignIn after a failure.
void VuruzTest::CreateAccount(const std::string& name) {
  auto r = Register(name, PasswordOf(name), EmailOf(name));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, "pending_verification") << r->Error;
  auto code = server_->CodeFor(EmailOf(name));
  ASSERT_TRUE(code);
  auto v = Verify(name, *code);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Error, "");
}

std::optional<VuruzMessage> VuruzTest::Auth(WsTestClient& client, const std::string& name,
                                            const std::string& password) {
  client.Send(Envelope("auth", name, "", password));
  return client.Expect("auth_result");
}

// Makes the pair on first use. A std::map does not move its nodes, so the returned reference stays
// valid while other names are added.
const e2ee::KeyPair& VuruzTest::KeyOf(const std::string& name) {
  auto it = keys_.find(name);
  if (it == keys_.end()) it = keys_.emplace(name, e2ee::GenerateKeyPair().pair).first;
  return it->second;
}

Client VuruzTest::SignIn(const std::string& name, bool announce) {
  auto c = Connect();
  auto r = Auth(*c, name, PasswordOf(name));
  EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
  if (announce) {
    // Sent without waiting for an answer; frames that arrive because of it land in the inbox.
    c->Send(PresenceAnnouncement(name, KeyOf(name)));
  }
  return c;
}

void VuruzTest::MakeFriends(const std::string& a, WsTestClient& ca, const std::string& b,
                            WsTestClient& cb) {
  BefriendOver(a, ca, b, cb);
}

}  // namespace velto::testing
