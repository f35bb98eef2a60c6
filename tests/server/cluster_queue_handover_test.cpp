// The shared offline queue handed over across nodes: a node killed after writing queued
// messages leaves only the unacknowledged ones for the node the user signs in to next, and
// messages relayed live from another node wait behind the queue at sign-in.
#include <signal.h>

#include "cluster_fixture.hpp"
#include "nats_test_client.hpp"
#include "protocol/vuruz_message.hpp"
#include "scenario_steps.hpp"
#include "server/cluster/bus_seal.hpp"
#include "server/storage/postgres/pg_connection.hpp"

namespace velto::testing {
namespace {

std::string IdOf(int n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return digits;
}

class ServerClusterQueueHandover : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (HasFatalFailure()) return;
    ann = NewUser(0, "ann");
    auto bob = NewUser(1, "bob");
    MakeFriends("ann", *ann, "bob", *bob);
    bob->Close();
    ASSERT_TRUE(ann->Expect([](const VuruzMessage& m) {
      return m.Type == "friend_status" && m.Sender == "bob" && m.Status == "Offline";
    }));
  }
  VuruzMessage Numbered(int n) {
    VuruzMessage m = Envelope("msg", "ann", "bob", "m" + std::to_string(n));
    m.ID = IdOf(n);
    return m;
  }
  void QueueForBob(int count) {
    for (int i = 0; i < count; ++i) ann->Send(Numbered(i));
    for (int i = 0; i < count; ++i) {
      // Through PostgreSQL on a loaded two-core machine a status can take seconds.
      auto s = ann->Expect("msg_status", 20s);
      ASSERT_TRUE(s) << i;
      ASSERT_EQ(s->Body, "delivered_offline") << i;
    }
  }
  Client SignInAcknowledging(int nodeIndex) {
    auto c = Connect(nodeIndex);
    VuruzMessage auth = Envelope("auth", "bob", "", PasswordOf("bob"));
    auth.Status = "acks";
    c->Send(auth);
    auto r = c->Expect("auth_result");
    EXPECT_TRUE(r && r->Status == "ok") << (r ? r->Error : "no auth_result");
    return c;
  }
  static std::vector<std::string> Bodies(WsTestClient& c) {
    std::vector<std::string> out;
    while (auto m = c.Expect("msg", 1s)) out.push_back(m->Body);
    return out;
  }
  // As a client that stores what arrives: each message is acknowledged, so its sender's node
  // hears "written" in time and queues no copy of its own.
  static std::vector<std::string> BodiesAcknowledged(WsTestClient& c) {
    std::vector<std::string> out;
    while (auto m = c.Expect("msg", 1s)) {
      out.push_back(m->Body);
      AcknowledgeMessage(c, "bob", m->ID);
    }
    return out;
  }
  static std::vector<std::string> Expected(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
  Client ann;
};

TEST_F(ServerClusterQueueHandover,
       AnotherNodeHandsOverOnlyWhatTheKilledOneHadNotHeardAcknowledged) {
  QueueForBob(3);
  auto bob = SignInAcknowledging(1);
  ASSERT_EQ(Bodies(*bob), Expected(0, 3));
  for (int i : {0, 1}) {
    AcknowledgeMessage(*bob, "bob", IdOf(i));
  }
  // Answered only once the acknowledgements took effect.
  bob->Send(Envelope("search", "bob", "", "nobody-by-this-name"));
  ASSERT_TRUE(bob->Expect("search_results"));
  ASSERT_EQ(kill(node(1).Pid(), SIGKILL), 0);
  node(1).Stop();
  ASSERT_TRUE(bob->WaitClosed());
  auto again = SignInAcknowledging(2);
  EXPECT_EQ(Bodies(*again), Expected(2, 3));
  StartNode(1);
}

TEST_F(ServerClusterQueueHandover, MessagesRelayedFromAnotherNodeWaitBehindTheQueue) {
  constexpr int kQueued = 60, kLive = 30;  // within the default burst
  QueueForBob(kQueued);
  auto bob = SignInAcknowledging(1);
  for (int i = kQueued; i < kQueued + kLive; ++i) ann->Send(Numbered(i));
  EXPECT_EQ(BodiesAcknowledged(*bob), Expected(0, kQueued + kLive));
}

TEST_F(ServerClusterQueueHandover, ARowCommittedBehindANewerOneHandedOverIsNotSkipped) {
  // Another node takes an id for bob's queue and commits only after a newer row was handed over.
  std::string error;
  auto db = server::PgConnection::Open(DatabaseUrl(), error);
  ASSERT_TRUE(db) << error;
  auto reserved = db->Exec("SELECT nextval(pg_get_serial_sequence('offline_queue', 'id'))");
  ASSERT_TRUE(reserved.ok() && reserved.rows() == 1);
  const std::int64_t olderId = reserved.i64(0, 0);
  QueueForBob(1);
  auto bob = SignInAcknowledging(1);
  ASSERT_EQ(Bodies(*bob), Expected(0, 1));  // kept until acknowledged: never acknowledged here

  static const char* kInsert =
      "INSERT INTO offline_queue (id, user_id, frame, bytes) "
      "SELECT $1, id, $2, $3 FROM users WHERE name_key = 'bob'";
  std::string late = protocol::EncodeFrame(Numbered(7));
  auto inserted = db->Run(kInsert, {server::PgParam::Int(olderId), server::PgParam::Text(late),
                                    server::PgParam::Int(static_cast<std::int64_t>(late.size()))});
  ASSERT_TRUE(inserted.ok() && inserted.affected() == 1) << db->LastError();
  // A node back from a restart asks every node to hand over what waits for its users.
  ASSERT_EQ(kill(node(2).Pid(), SIGKILL), 0);
  node(2).Stop();
  StartNode(2);
  EXPECT_EQ(Bodies(*bob), Expected(7, 8)) << "handed over once, without a new sign-in";
}

TEST_F(ServerClusterQueueHandover, AFrameWrittenLiveWhoseAnswerWasLostIsNotHandedOverAgain) {
  auto bob = SignInAcknowledging(1);
  // n0 relays a frame; bob's node writes it, but the answer never reaches n0 (a link cut just
  // then), so n0 queues the same frame too.
  std::string error;
  auto seal = server::BusSeal::FromFile(BusKeyFile().string(), "n0", error);
  ASSERT_TRUE(seal) << error;
  NatsTestClient n0;
  ASSERT_EQ(n0.Connect(nats().Port(), kIntruder, NatsPasswordOf(kIntruder)), "");
  const std::string subject = "vuruz.user.626f62.n0", reply = "vuruz.reply.n0.nobody.1";
  std::string frame = protocol::EncodeFrame(Numbered(5));
  ASSERT_EQ(n0.Publish(subject, seal->Seal(subject, reply, "d\n" + frame), reply), "");
  ASSERT_EQ(BodiesAcknowledged(*bob), Expected(5, 6));

  auto db = server::PgConnection::Open(DatabaseUrl(), error);
  ASSERT_TRUE(db) << error;
  static const char* kInsert =
      "INSERT INTO offline_queue (user_id, frame, bytes) "
      "SELECT id, $1, $2 FROM users WHERE name_key = 'bob'";
  ASSERT_TRUE(db->Run(kInsert, {server::PgParam::Text(frame),
                                server::PgParam::Int(static_cast<std::int64_t>(frame.size()))})
                  .ok())
      << db->LastError();
  // A node back from a restart asks every node to hand over what waits for its users.
  ASSERT_EQ(kill(node(2).Pid(), SIGKILL), 0);
  node(2).Stop();
  StartNode(2);
  EXPECT_TRUE(Bodies(*bob).empty()) << "written twice";
  auto left = db->Exec("SELECT count(*) FROM offline_queue");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.i64(0, 0), 0) << "the queued copy is dropped";
}

}  // namespace
}  // namespace velto::testing
