/*
 * Brings up a small cluster of real processes for each test and gives scenarios the steps to sign
 * users in on a chosen node. One PostgreSQL server serves a whole suite, while every test gets its
 * own database, NATS server, bus key and nodes. SetUp() starts them in order of need, since a node
 * is given the database URL, the NATS address and the key file on its command line. TearDown()
 * goes the other way, nodes before NATS. Accounts are made through node 0 and work on the others
 * because the nodes share the database.
 */
#include "cluster_fixture.hpp"
#include "scenario_steps.hpp"

#include <cstdio>
#include <fstream>

namespace velto::testing {

namespace {

// "m3" and the like, built so that GCC 12 sees no overflow in operator+.
std::string Numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// What a node may do on the bus: publish only subjects that end with its id, read the shared
// ones, take answers only on its own reply subjects, and answer requests it got.
NatsUser NodeUser(const std::string& id, const std::string& password) {
  // Starts with empty lists, which the lines below fill. The last field is true for nodes and
  // false for the intruder.
  NatsUser u{id, password, {}, {}, true};
  // Node "n1" publishes "vuruz.sessions.n1" and reads "vuruz.sessions.*". In NATS "*" stands for
  // exactly one token, so the last token of a subject tells which node sent it.
  for (const char* shared : {"sessions", "nodes", "sync", "changed"}) {
    u.publish.push_back(std::string("vuruz.") + shared + "." + id);
    u.subscribe.push_back(std::string("vuruz.") + shared + ".*");
  }
  // The "*" leaves the user open while the sender's id stays fixed. The reply subject below ends
  // in ">", which covers one or more further tokens.
  u.publish.push_back("vuruz.user.*." + id);
  u.subscribe.push_back("vuruz.user.*.*");
  u.subscribe.push_back("vuruz.reply." + id + ".>");
  return u;
}

// A CA and the NATS server's certificate for "localhost" signed by it, made with openssl in
// `dir`: nats-ca.pem, nats.pem and nats.key. Empty on success.
std::string MakeNatsPki(const std::filesystem::path& dir) {
  std::string d = dir.string();
  // Each step reads files the one before it wrote: the CA, then the server's key and request, then
  // the certificate signed by the CA. "-nodes" leaves the keys without a passphrase, so nothing
  // waits for input.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "1", "-subj", "/CN=test CA", "-keyout", d + "/nats-ca.key", "-out",
       d + "/nats-ca.pem"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=localhost", "-keyout", d + "/nats.key", "-out", d + "/nats.csr"},
      {"openssl", "x509", "-req", "-in", d + "/nats.csr", "-CA", d + "/nats-ca.pem", "-CAkey",
       d + "/nats-ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/san.ext", "-out",
       d + "/nats.pem"},
  };
  // Must be there before the third step, which reads it to put the host name into the certificate.
  // The temporary stream closes at the end of this statement, so the text is on disk by then.
  std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost\n";
  for (const auto& step : steps)
    if (RunProgram(step, dir / "openssl.log") != 0) return "openssl failed: " + step[1];
  return {};
}

}  // namespace

PostgresServer* ClusterTest::postgres_ = nullptr;

void ClusterTest::SetUpTestSuite() {
  // Stored before Start(), so TearDownTestSuite() also frees a server that failed to start.
  postgres_ = new PostgresServer;
  ASSERT_EQ(postgres_->Start(), "");
}

void ClusterTest::TearDownTestSuite() {
  delete postgres_;
  postgres_ = nullptr;
}

void ClusterTest::SetUp() {
  ASSERT_TRUE(postgres_);
  dir_ = MakeTempDir("vuruz-cluster");
  ASSERT_FALSE(dir_.empty());
  // The list has to be complete here, as it is moved into the NATS server before that starts.
  std::vector<NatsUser> users;
  for (int i = 0; i < Nodes(); ++i)
    users.push_back(NodeUser(Numbered("n", i), NatsPasswordOf(Numbered("n", i))));
  users.push_back(NatsUser{kIntruder, NatsPasswordOf(kIntruder), {}, {}, false});
  nats_ = std::make_unique<NatsServer>(false, std::move(users));
  if (NatsTls()) {
    ASSERT_EQ(MakeNatsPki(dir_), "");
    nats_->RequireTls(dir_ / "nats.pem", dir_ / "nats.key");
  }
  ASSERT_EQ(nats_->Start(), "");
  busKey_ = dir_ / "bus.key";
  {
    // The inner block closes the stream, so the key is written out before any node reads the file.
    std::ofstream key(busKey_);
    key << "the nodes' own secret, 32 characters or more\n";
  }
  std::filesystem::permissions(
      busKey_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string url = postgres_->CreateDatabase();
  ASSERT_FALSE(url.empty());
  dbUrl_ = url;
  for (int i = 0; i < Nodes(); ++i) {
    // One id serves as node id, NATS user and directory name. It must equal the name given to
    // NodeUser() above, or the node could not log in or publish.
    std::string id = Numbered("n", i);
    std::vector<std::string> args = {"--db",
                                     url,
                                     "--nats",
                                     nats_->Url(),
                                     "--node-id",
                                     id,
                                     "--nats-user",
                                     id,
                                     "--nats-password",
                                     NatsPasswordOf(id),
                                     "--bus-key-file",
                                     busKey_.string(),
                                     "--io-threads",
                                     "2",
                                     "--worker-threads",
                                     "2",
                                     "--db-connections",
                                     "4"};
    if (NatsTls()) {
      args.push_back("--nats-ca");
      args.push_back(NatsCa().string());
    }
    // Added before it starts, so that TearDown() also stops a node whose start failed and prints
    // its log.
    nodes_.push_back(std::make_unique<VuruzProcess>(dir_ / (Numbered("n", i)), std::move(args)));
    ASSERT_EQ(nodes_.back()->Start(), "");
  }
}

void ClusterTest::TearDown() {
  for (auto& n : nodes_) {
    n->Stop();
    // A failed test prints each node's log and keeps its directory for inspection; a passed one
    // removes it.
    if (HasFailure())
      std::fprintf(stderr, "--- log of %s ---\n%s\n", n->Dir().filename().c_str(),
                   n->Log().c_str());
  }
  nodes_.clear();
  nats_.reset();
  if (!HasFailure()) std::filesystem::remove_all(dir_);
}

void ClusterTest::StartNode(int i) {
  ASSERT_EQ(node(i).Start(), "");
}

Client ClusterTest::Connect(int nodeIndex) {
  auto c = std::make_unique<WsTestClient>();
  // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
  EXPECT_EQ(c->Connect(node(nodeIndex).Port()), "");
  return c;
}

VuruzMessage ClusterTest::Envelope(const std::string& type, const std::string& sender,
                                   const std::string& recipient, const std::string& body) {
  return MakeEnvelope(type, sender, recipient, body);
}

void ClusterTest::CreateAccount(const std::string& name) {
  std::string email = name + "@example.test";
  {
    auto c = Connect(0);
    VuruzMessage m = Envelope("register", name, "", PasswordOf(name));
    m.Email = email;
    c->Send(m);
    auto r = c->Expect("register_result");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, "pending_verification") << r->Error;
  }
  // The code is asked of node 0, the node that took the registration. The first connection is
  // closed by now, and verification uses a new one.
  auto code = node(0).CodeFor(email);
  ASSERT_TRUE(code);
  auto c = Connect(0);
  c->Send(Envelope("verify_email", name, "", *code));
  auto v = c->Expect("register_result");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Error, "");
}

Client ClusterTest::SignIn(int nodeIndex, const std::string& name, bool announce) {
  auto c = Connect(nodeIndex);
  c->Send(Envelope("auth", name, "", PasswordOf(name)));
  auto r = c->Expect("auth_result");
  EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
  if (announce) {
    // A user's key pair is made at the first announcement and kept for the test, so signing in
    // again, on another node too, announces the same key.
    auto it = keys_.find(name);
    if (it == keys_.end()) it = keys_.emplace(name, e2ee::GenerateKeyPair().pair).first;
    c->Send(PresenceAnnouncement(name, it->second));
  }
  return c;
}

void ClusterTest::MakeFriends(const std::string& a, WsTestClient& ca, const std::string& b,
                              WsTestClient& cb) {
  BefriendOver(a, ca, b, cb);
}

}  // namespace velto::testing
