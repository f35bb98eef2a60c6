// Several nodes behind NATS on one PostgreSQL: users on different nodes chat, see each other's
// presence, share groups and queues, and lose nothing when a node, NATS or PostgreSQL goes away.
#include <signal.h>

#include <set>

#include "cluster_fixture.hpp"
#include "nats_test_client.hpp"
#include "server/cluster/bus_seal.hpp"

namespace velto::testing {
namespace {

// "m3" and the like, built so that GCC 12 sees no overflow in operator+.
std::string Numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

bool IsFrom(const VuruzMessage& m, const char* type, const std::string& sender) {
  return m.Type == type && m.Sender == sender;
}

class ServerCluster : public ClusterTest {};

TEST_F(ServerCluster, UsersOnTwoNodesBefriendChatAndSeePresence) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  // The request, its answer and both presences cross between the nodes.
  MakeFriends("ann", *ann, "bob", *bob);

  ann->Send(Envelope("msg", "ann", "bob", "E2EE:01"));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, "ann");
  EXPECT_EQ(got->Body, "E2EE:01");
  bob->Send(Envelope("msg", "bob", "ann", "E2EE:02"));
  ASSERT_TRUE(ann->Expect("msg"));
  EXPECT_FALSE(ann->Expect("msg_status", 300ms)) << "delivered live, not queued";

  bob->Send(Envelope("status_update", "bob", "", "Away"));
  auto status = ann->Expect("friend_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Away");

  // A sign-in on a third node sees the friend on another node as online.
  ann->Close();
  ASSERT_TRUE(bob->Expect(
      [](const VuruzMessage& m) { return m.Type == "friend_status" && m.Status == "Offline"; }));
  auto again = SignIn(2, "ann", false);
  auto p = again->Expect([](const VuruzMessage& m) { return IsFrom(m, "presence", "bob"); });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "Away");
}

TEST_F(ServerCluster, GroupWithMembersOnThreeNodes) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  auto cat = NewUser(2, "cat");
  MakeFriends("ann", *ann, "bob", *bob);
  MakeFriends("ann", *ann, "cat", *cat);

  VuruzMessage create = Envelope("convo_create", "ann");
  create.ConvoID = "convo_1_ann";
  create.ConvoName = "Three nodes";
  create.Members = {"bob", "cat"};
  ann->Send(create);
  for (auto* c : {&ann, &bob, &cat}) {
    auto created = (*c)->Expect("convo_created");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->ConvoName, "Three nodes");
  }
  // Members learnt on one node are known on the others: cat, on node 2, writes to the group.
  cat->Send(Envelope("msg", "cat", "convo_1_ann", "to all"));
  for (auto* c : {&ann, &bob}) {
    auto m = (*c)->Expect("convo_msg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Sender, "cat");
    EXPECT_EQ(m->Body, "to all");
  }
  EXPECT_FALSE(cat->Expect("convo_msg", 200ms)) << "not echoed to its author";
}

TEST_F(ServerCluster, SigningInOnAnotherNodeKicksTheFirstConnection) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  auto second = SignIn(2, "ann", false);
  auto kicked = ann->Expect("kicked");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->Body, "Signed in from another location");
  EXPECT_TRUE(ann->WaitClosed());
  EXPECT_TRUE(node(0).WaitForLog("ann signed in on another node", 2s));
  // Nobody went offline, and messages follow the newest sign-in.
  EXPECT_FALSE(bob->Expect("friend_status", 300ms));
  bob->Send(Envelope("msg", "bob", "ann", "to the new one"));
  auto got = second->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "to the new one");
  EXPECT_FALSE(bob->Expect("msg_status", 200ms));
}

TEST_F(ServerCluster, QueuedWhenNoNodeHasTheUserAndDeliveredOnAnyNode) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  bob->Close();
  ASSERT_TRUE(ann->Expect("friend_status"));
  for (int i = 0; i < 5; ++i) ann->Send(Envelope("msg", "ann", "bob", Numbered("m", i)));
  for (int i = 0; i < 5; ++i) {
    auto s = ann->Expect("msg_status");
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->Body, "delivered_offline");
  }
  auto back = SignIn(2, "bob", false);
  for (int i = 0; i < 5; ++i) {
    auto m = back->Expect("msg");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Body, Numbered("m", i));
  }
}

TEST_F(ServerCluster, NodeKilledMidConversationLosesNoAcknowledgedEnvelope) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  std::set<std::string> seenByBob;
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 3) kill(node(1).Pid(), SIGKILL);
    ann->Send(Envelope("msg", "ann", "bob", Numbered("m", i)));
    std::this_thread::sleep_for(5ms);
  }
  while (auto m = bob->Expect("msg", 200ms)) seenByBob.insert(m->Body);
  node(1).Stop();
  // Friends on the other nodes see bob go once his node has been silent a while.
  EXPECT_TRUE(ann->Expect(
      [](const VuruzMessage& m) {
        return IsFrom(m, "friend_status", "bob") && m.Status == "Offline";
      },
      8s));
  EXPECT_TRUE(node(0).Logged("node n1 fell silent"));

  // Every envelope the server confirmed as stored reaches bob on another node, exactly once.
  std::size_t acknowledged = 0;
  while (auto s = ann->Expect("msg_status", 1s)) {
    ASSERT_EQ(s->Body, "delivered_offline") << s->Error;
    ++acknowledged;
  }
  EXPECT_GT(acknowledged, 0u) << "messages sent after the kill were queued";
  auto back = SignIn(2, "bob", false);
  std::multiset<std::string> after;
  while (auto m = back->Expect("msg", 1s)) after.insert(m->Body);
  EXPECT_EQ(after.size(), acknowledged);
  for (const auto& body : after) {
    EXPECT_EQ(after.count(body), 1u) << body;
    seenByBob.insert(body);
  }
  // Nothing sent once the node was surely gone is lost either.
  for (int i = kCount / 3 + 5; i < kCount; ++i)
    EXPECT_TRUE(seenByBob.count(Numbered("m", i))) << "m" << i;
}

TEST_F(ServerCluster, ANodeBackUnderItsIdForgetsTheUsersItHadBefore) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  // Back before the others could notice it was gone.
  kill(node(1).Pid(), SIGKILL);
  node(1).Stop();
  StartNode(1);
  std::this_thread::sleep_for(300ms);
  auto again = SignIn(2, "ann", false);
  auto p = again->Expect([](const VuruzMessage& m) { return IsFrom(m, "presence", "bob"); });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "Offline");
  again->Send(Envelope("msg", "ann", "bob", "after the restart"));
  auto status = again->Expect("msg_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Body, "delivered_offline");
}

TEST_F(ServerCluster, WhatARestartedNodeQueuesForAUserOnlineElsewhereReachesHimAtOnce) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  kill(node(0).Pid(), SIGKILL);
  node(0).Stop();
  StartNode(0);
  // Signed in again before the restarted node has heard who is online on the others.
  auto again = SignIn(0, "ann", false);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    VuruzMessage m = Envelope("msg", "ann", "bob", Numbered("r", i));
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    m.ID = id;
    again->Send(m);
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < kCount; ++i) {
    auto s = again->Expect("msg_status");
    ASSERT_TRUE(s) << i;
    ASSERT_TRUE(s->Body == "delivered" || s->Body == "delivered_offline") << s->Body;
  }
  // Bob never signs in again: whatever was queued for him is handed over on his connection.
  std::multiset<std::string> got;
  while (got.size() < kCount)
    if (auto m = bob->Expect("msg", 5s))
      got.insert(m->Body);
    else
      break;
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got.count(Numbered("r", i)), 1u) << "r" << i;
}

TEST_F(ServerCluster, ANodeThatWasSilentAWhileIsSeenOnlineAgain) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  kill(node(1).Pid(), SIGSTOP);
  auto offline = ann->Expect(
      [](const VuruzMessage& m) {
        return IsFrom(m, "friend_status", "bob") && m.Status == "Offline";
      },
      8s);
  kill(node(1).Pid(), SIGCONT);
  ASSERT_TRUE(offline);
  auto back = ann->Expect([](const VuruzMessage& m) { return IsFrom(m, "presence", "bob"); }, 8s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, "Online");
  ann->Send(Envelope("msg", "ann", "bob", "still there"));
  auto m = bob->Expect("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "still there");
  // The node that stood still knows the silence was its own: ann never left for bob.
  EXPECT_FALSE(bob->Expect(
      [](const VuruzMessage& x) { return x.Type == "friend_status" && x.Status == "Offline"; },
      200ms));
}

TEST_F(ServerCluster, NatsRestartQueuesWhatIsInFlightAndNodesReconnect) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  nats().Stop();
  ASSERT_TRUE(node(0).WaitForLog("[Bus] lost the link to NATS", 5s));
  for (int i = 0; i < 5; ++i) ann->Send(Envelope("msg", "ann", "bob", Numbered("gap", i)));
  for (int i = 0; i < 5; ++i) {
    auto s = ann->Expect("msg_status");
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->Body, "delivered_offline") << "stored while the bus is away";
  }
  // Longer than a node may stay silent: the gap is the nodes' own, nobody is taken for gone.
  std::this_thread::sleep_for(3500ms);
  ASSERT_EQ(nats().Start(), "");
  ASSERT_TRUE(node(0).WaitForLog("[Bus] link to NATS restored", 10s));
  ASSERT_TRUE(node(1).WaitForLog("[Bus] link to NATS restored", 10s));
  // Handed over once the bus is back, without bob signing in again.
  for (int i = 0; i < 5; ++i) {
    auto m = bob->Expect("msg");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Body, Numbered("gap", i));
  }
  ann->Send(Envelope("msg", "ann", "bob", "live again"));
  auto m = bob->Expect("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "live again");
  auto offline = [](const VuruzMessage& x) {
    return x.Type == "friend_status" && x.Status == "Offline";
  };
  EXPECT_FALSE(ann->Expect(offline, 1500ms));
  EXPECT_FALSE(bob->Expect(offline, 100ms));
  EXPECT_FALSE(node(0).Logged("fell silent"));
}

TEST_F(ServerCluster, BusMessagesFromAnyoneButANodeAreRefused) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  // Nobody without an account gets onto the bus.
  {
    NatsTestClient anonymous;
    EXPECT_NE(anonymous.Connect(nats().Port()), "");
  }
  // Someone who can publish anything there, but holds no bus key: a frame for bob "from ann",
  // and a newer sign-in for ann that would kick her, under the subjects of then and now, bare
  // and sealed with another key.
  std::string frame = protocol::EncodeFrame(Envelope("msg", "ann", "bob", "forged"));
  std::string bobHex = "626f62", annHex = "616e6e";
  std::string error;
  auto otherKey =
      server::BusSeal::FromSecret("not the nodes' secret but long enough, too", "n0", error);
  ASSERT_TRUE(otherKey) << error;
  NatsTestClient intruder;
  ASSERT_EQ(intruder.Connect(nats().Port(), kIntruder, NatsPasswordOf(kIntruder)), "");
  for (std::string suffix : {"", ".n0"}) {
    std::string toBob = "vuruz.user." + bobHex + suffix, toAnn = "vuruz.user." + annHex + suffix;
    std::string kick = "k\n99999999999999999999-n0";
    for (const auto& [subject, body] : {std::pair{toBob, "r\n" + frame}, std::pair{toAnn, kick}}) {
      EXPECT_EQ(intruder.Publish(subject, body), "");
      EXPECT_EQ(intruder.Publish(subject, otherKey->Seal(subject, {}, body)), "");
    }
    EXPECT_EQ(intruder.Publish("vuruz.sessions" + suffix, "-n1 bob"), "");
  }
  EXPECT_FALSE(bob->Expect("msg", 500ms)) << "a forged frame was delivered";
  EXPECT_FALSE(ann->Expect("kicked", 100ms)) << "a forged sign-in kicked ann";
  EXPECT_FALSE(ann->IsClosed());
  EXPECT_TRUE(node(1).WaitForLog("[Bus] refused a message on vuruz.user.626f62.n0", 2s));

  // A node may publish only under its own id: n2 cannot speak as n0.
  NatsTestClient other;
  ASSERT_EQ(other.Connect(nats().Port(), "n2", NatsPasswordOf("n2")), "");
  EXPECT_NE(other.Publish("vuruz.user." + bobHex + ".n0", "r\n" + frame).find("Permissions"),
            std::string::npos);
  EXPECT_NE(other.Publish("vuruz.sessions.n0", "-n0 ann").find("Permissions"), std::string::npos);

  // The nodes themselves still speak: bob is online for ann, and her message gets through.
  ann->Send(Envelope("msg", "ann", "bob", "real"));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "real");
  EXPECT_FALSE(ann->Expect("msg_status", 300ms)) << "delivered live";
}

TEST_F(ServerCluster, AMessageCapturedOnTheBusIsNotObeyedTwice) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  // Someone listening on a bus without TLS captures ann's frame on its way to bob's node and
  // plays it again a moment later, well within the seal's skew, with its reply subject.
  NatsTestClient spy;
  ASSERT_EQ(spy.Connect(nats().Port(), kIntruder, NatsPasswordOf(kIntruder)), "");
  ASSERT_EQ(spy.Subscribe("vuruz.user.626f62.*"), "");
  ann->Send(Envelope("msg", "ann", "bob", "once"));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "once");
  NatsTestClient::Message captured;
  for (int i = 0; i < 10 && captured.payload.find("once") == std::string::npos; ++i)
    captured = spy.NextMessage(2s);
  ASSERT_NE(captured.payload.find("once"), std::string::npos) << "nothing captured";

  NatsTestClient replayer;
  ASSERT_EQ(replayer.Connect(nats().Port(), kIntruder, NatsPasswordOf(kIntruder)), "");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(replayer.Publish(captured.subject, captured.payload, captured.reply), "");
  EXPECT_FALSE(bob->Expect("msg", 700ms)) << "a replayed frame was delivered again";
  EXPECT_TRUE(node(1).WaitForLog("that was heard before (replayed)", 2s));

  // Two equal messages sent on purpose are two messages, not a replay.
  for (int i = 0; i < 2; ++i) ann->Send(Envelope("msg", "ann", "bob", "twice"));
  for (int i = 0; i < 2; ++i) {
    auto again = bob->Expect("msg");
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->Body, "twice");
  }
}

TEST_F(ServerCluster, AFrameHeldUpPastItsSendersWaitIsNotWritten) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);

  // A frame n0 sealed seconds ago reaches bob's node only now (a link cut, then restored): n0
  // has queued it by then, so writing it too would hand it to bob twice.
  std::string error;
  auto seal = server::BusSeal::FromFile(BusKeyFile().string(), "n0", error);
  ASSERT_TRUE(seal) << error;
  NatsTestClient late;
  ASSERT_EQ(late.Connect(nats().Port(), kIntruder, NatsPasswordOf(kIntruder)), "");
  const std::string reply = "vuruz.reply.n0.test.1";
  ASSERT_EQ(late.Subscribe(reply), "");
  VuruzMessage m = Envelope("msg", "ann", "bob", "held up");
  m.ID = std::string(32, 'a');
  std::string body = "d\n" + protocol::EncodeFrame(m);
  auto sealedAt = std::chrono::system_clock::now() - 5s;
  ASSERT_EQ(late.Publish("vuruz.user.626f62.n0",
                         seal->Seal("vuruz.user.626f62.n0", reply, body, sealedAt), reply),
            "");
  auto answer = late.NextMessage(2s);
  EXPECT_NE(answer.payload.find("\ngone"), std::string::npos) << answer.payload;
  EXPECT_FALSE(bob->Expect("msg", 500ms));

  // Sealed just now, the same frame is written.
  ASSERT_EQ(
      late.Publish("vuruz.user.626f62.n0", seal->Seal("vuruz.user.626f62.n0", reply, body), reply),
      "");
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "held up");
}

TEST_F(ServerCluster, SecretsInTheSettingsNeverReachTheLog) {
  // A node whose token NATS refuses: it logs every URL it was given on its way out.
  std::string db = postgres().CreateDatabase();
  ASSERT_NE(db.find(postgres().Password()), std::string::npos);
  std::string nats = "nats://s3cretNatsToken@127.0.0.1:" + std::to_string(this->nats().Port());
  VuruzProcess leaky(BusKeyFile().parent_path() / "leaky",
                     {"--db", db, "--nats", nats, "--bus-key-file", BusKeyFile().string(),
                      "--smtp-url", "smtps://mailer:s3cretSmtp@127.0.0.1:1", "--turn-secret",
                      "s3cretTurn", "--turn-url", "turn:127.0.0.1:3478"});
  EXPECT_NE(leaky.Start(), "");
  leaky.Stop();
  std::string log = leaky.Log();
  for (const char* shown :
       {"[DB] using postgresql://vuruz:***@", "[Mail] sending through smtps://127.0.0.1:1",
        "[Bus] cannot reach NATS at nats://***@127.0.0.1"})
    EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
  for (const std::string& secret : {std::string("s3cretNatsToken"), std::string("s3cretSmtp"),
                                    std::string("s3cretTurn"), postgres().Password()})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

class ServerClusterTls : public ClusterTest {
 protected:
  int Nodes() const override { return 2; }
  bool NatsTls() const override { return true; }
};

TEST_F(ServerClusterTls, NodesTalkOverTlsAndRefuseAServerOfAnotherName) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  ann->Send(Envelope("msg", "ann", "bob", "over tls"));
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "over tls");
  EXPECT_FALSE(ann->Expect("msg_status", 300ms)) << "delivered live across the nodes";

  // The certificate is trusted, but made out to another name than the node expects.
  std::string db = postgres().CreateDatabase();
  VuruzProcess wrongName(
      BusKeyFile().parent_path() / "wrong-name",
      {"--db", db, "--nats", nats().Url(), "--node-id", "n1", "--nats-user", "n1",
       "--nats-password", NatsPasswordOf("n1"), "--bus-key-file", BusKeyFile().string(),
       "--nats-ca", NatsCa().string(), "--nats-tls-name", "nats.example.org"});
  EXPECT_NE(wrongName.Start(), "");
  wrongName.Stop();
  EXPECT_NE(wrongName.Log().find("hostname mismatch"), std::string::npos) << wrongName.Log();
}

class ServerClusterPostgres : public ClusterTest {
 protected:
  int Nodes() const override { return 2; }
};

TEST_F(ServerClusterPostgres, RequestsFailClearlyWhilePostgresIsDownAndRecover) {
  CreateAccount("ann");
  postgres().Stop();
  {
    auto c = Connect(1);
    c->Send(Envelope("auth", "ann", "", PasswordOf("ann")));
    auto r = c->Expect("auth_result");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "error");
    EXPECT_EQ(r->Error, "server unavailable, try again later");
  }
  EXPECT_TRUE(node(1).WaitForLog("[DB] PostgreSQL unavailable", 2s));
  ASSERT_EQ(postgres().Start(), "");
  // Not counted as a failed sign-in: the next attempt simply works.
  auto ann = SignIn(1, "ann", false);
  EXPECT_FALSE(node(1).Logged("failed sign-in of ann"));
}

TEST_F(ServerClusterPostgres, AMessageTheStoreCannotRouteWhileItIsDownIsToldNotSent) {
  // Not friends: the relay cache cannot settle it, so the recipient is looked up in the store.
  auto ann = NewUser(0, "ann");
  CreateAccount("bob");
  postgres().Stop();
  VuruzMessage m = Envelope("msg", "ann", "bob", "E2EE:00");
  m.ID = std::string(32, 'a');
  ann->Send(m);
  auto status = ann->Expect("msg_status");
  ASSERT_TRUE(status) << "a message lost without a word to its sender";
  EXPECT_EQ(status->Body, "not_sent");
  EXPECT_EQ(status->ID, m.ID);
  EXPECT_EQ(status->Error, "server unavailable, try again later");
  ASSERT_EQ(postgres().Start(), "");
}

TEST_F(ServerClusterPostgres, AGroupMessageWhoseMembersCannotBeReadIsToldNotSent) {
  auto ann = NewUser(0, "ann");
  auto bob = NewUser(1, "bob");
  MakeFriends("ann", *ann, "bob", *bob);
  VuruzMessage create = Envelope("convo_create", "ann");
  create.ConvoID = "convo_1700000000000000001_ann";
  create.ConvoName = "Pair";
  create.Members = {"bob"};
  ann->Send(create);
  ASSERT_TRUE(bob->Expect("convo_created"));
  // No message yet, so its members are not cached: they have to come from the store.
  postgres().Stop();
  VuruzMessage m = Envelope("msg", "ann", create.ConvoID, "E2EE:00");
  m.ID = std::string(32, 'b');
  ann->Send(m);
  auto status = ann->Expect("msg_status");
  ASSERT_TRUE(status) << "a group message lost without a word to its sender";
  EXPECT_EQ(status->Body, "not_sent");
  EXPECT_EQ(status->ID, m.ID);
  EXPECT_EQ(status->Sender, create.ConvoID);
  ASSERT_EQ(postgres().Start(), "");
}

}  // namespace
}  // namespace velto::testing
