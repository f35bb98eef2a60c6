// The application object's side of the mesh, signed in to a real vuruz with the mesh transport
// replaced at the machine's edge: what an incoming frame must prove before it is dispatched
// (forgeries built with the real sealing code), when a message sent over the mesh counts as
// delivered, and the mesh cards two clients hand each other through the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <mutex>

#include "app/velto_app.hpp"
#include "core/mesh_contacts.hpp"
#include "core/mesh_frame.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "hanging_listener.hpp"
#include "log_capture.hpp"
#include "media/audio/sound_cues.hpp"
#include "poll.hpp"
#include "qt_poll.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"
#include "store/settings.hpp"
#include "vuruz_fixture.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

// The node ids are compared as text here and never dialled; they only have to differ from one
// another, so that a frame from the wrong node can be told apart.
const std::string kAnnNode = "12D3KooWAnnNodeAnnNodeAnnNodeAnnNodeAnnNodeAnnNode";
const std::string kBobNode = "12D3KooWBobNodeBobNodeBobNodeBobNodeBobNodeBobNode";
const std::string kStrangerNode = "12D3KooWStrangerStrangerStrangerStrangerStranger";

// The mesh transport: records each frame and answers as `respond` says.
class FakeMesh : public MeshService {
 public:
  // The arguments of one SendSignal call, kept so that a test can open the payload and look at
  // where it was addressed.
  struct Sent {
    std::string user, peerId, rendezvous, payload;
  };
  explicit FakeMesh(std::string id) : id_(std::move(id)) {}
  // The returned text is the error, empty when the exchange worked, and `reply` carries what the
  // peer answered. Without a responder the call succeeds with an empty reply, which is a peer that
  // closed without acknowledging.
  std::string SendSignal(const std::string& user, const std::string& peerId,
                         const std::string& rendezvous, const std::string& payload,
                         std::string& reply) override {
    Sent s{user, peerId, rendezvous, payload};
    // The responder is copied under the lock and called after it is released, so it may take its
    // time or call back into this object without a deadlock.
    std::function<std::string(const Sent&, std::string&)> respond;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(s);
      respond = respond_;
    }
    reply.clear();
    return respond ? respond(s, reply) : std::string();
  }
  void SetRendezvous(std::vector<std::string> names) override {
    std::lock_guard<std::mutex> lock(mu_);
    names_ = std::move(names);
  }
  std::string PeerId() const override { return id_; }

  void setResponder(std::function<std::string(const Sent&, std::string&)> respond) {
    std::lock_guard<std::mutex> lock(mu_);
    respond_ = std::move(respond);
  }
  // Returns a copy, because the application may add a frame from another thread while the test
  // reads.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::function<std::string(const Sent&, std::string&)> respond_;
  std::vector<Sent> sent_;
  std::vector<std::string> names_;
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One application with its data directory and the ends of its fake mesh. `mesh` is a borrowed
// pointer: the application owns the object, so it must not be used after `app` is reset. `handler`
// is the application's own entry for incoming frames, and `settings` stays empty until the mesh
// factory has run.
struct RunningApp {
  std::filesystem::path dir;
  std::unique_ptr<VeltoApp> app;
  FakeMesh* mesh = nullptr;
  SignalHandler handler;
  std::optional<MeshSettings> settings;
};

// Runs applications against a live server on which ann and bob already have accounts and are
// friends. Tests call start for each side they need; the mesh itself never touches the network.
class MeshAppTest : public testing::VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be asked for
    // here before the server is used.
    if (HasFatalFailure()) return;
    CreateAccount("ann");
    CreateAccount("bob");
    // These plain clients exist to make the friendship and go out of scope with SetUp, before any
    // application signs in under the same names.
    testing::Client ann = SignIn("ann", false);
    testing::Client bob = SignIn("bob", false);
    MakeFriends("ann", *ann, "bob", *bob);
  }
  void TearDown() override {
    // The order matters: windows close while their application still exists, the applications go
    // next, then the widgets left to deleteLater are really deleted, as no event loop is running
    // to do it. The directories go last, when no application has its database open in them.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    for (auto& [name, running] : apps_) running.app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto& [name, running] : apps_) std::filesystem::remove_all(running.dir);
    VuruzTest::TearDown();
  }

  RunningApp& start(const std::string& name, const std::string& node,
                    std::function<void(VeltoApp&)> beforeSignIn = {}) {
    // The reference stays valid when a second application is started, because a std::map does not
    // move its elements. The factory lambda below depends on this, as it keeps `r` by reference.
    RunningApp& r = apps_[name];
    r.dir = testing::MakeTempDir("velto-mesh-" + name);
    AppOptions options;
    options.dataDir = r.dir.string();
    options.withTray = false;
    // The other addresses the application could try lead to closed ports, so it can only sign in
    // at the test server set below.
    options.loopbackEndpoint = testing::ClosedPortUrl();
    options.secondEndpoint = testing::ClosedPortUrl();
    r.app = NewVeltoApp(options);
    EXPECT_TRUE(r.app);
    r.app->Sounds.reset();
    r.app->setUsername(name);
    r.app->session().link().setServerAddress("ws://127.0.0.1:" + std::to_string(server().Port()) +
                                             "/ws");
    // Has to be set before ConnectToServer, since the mesh starts with the sign-in. The factory
    // records what the application passes in, then hands back the fake in place of a real
    // transport.
    r.app->session().setMeshFactory([&r, node](const std::string&, const MeshSettings& settings,
                                               SignalHandler on, std::string&) {
      r.settings = settings;
      r.handler = std::move(on);
      auto mesh = std::make_unique<FakeMesh>(node);
      // The plain pointer is taken before the unique_ptr is returned and ownership passes to the
      // session.
      r.mesh = mesh.get();
      return mesh;
    });
    // The hook runs when the database exists but the mesh does not, which is the moment to store
    // settings that the mesh reads at its start.
    if (beforeSignIn) beforeSignIn(*r.app);
    EXPECT_EQ(r.app->ConnectToServer(PasswordOf(name)), "");
    return r;
  }

  std::map<std::string, RunningApp> apps_;
};

// Bob as a forger or an honest peer would act: his keys, his card, frames sealed with the real
// code.
class AnnWithBobTest : public MeshAppTest {
 protected:
  // Prepares what Ann must know of Bob before his frames can count: his public key, and a card
  // that pins his node and carries his secret. Bob is not an application here; the test holds his
  // private key and plays him.
  void SetUp() override {
    MeshAppTest::SetUp();
    if (HasFatalFailure()) return;
    ann_ = &start("ann", kAnnNode);
    ASSERT_TRUE(ann_->handler) << "the mesh starts with the first sign-in";
    bob_ = e2ee::GenerateKeyPair().pair;
    // Ann's full key pair is copied too, so that tests can seal as Ann when they send her own
    // words back to her.
    annKeys_ = *ann_->app->ownKeys();
    ann_->app->session().keys().acceptPeerKey("bob", {bob_.Public.begin(), bob_.Public.end()}, "");
    // A fixed, known secret lets a test work out the rendezvous name that Ann should use for Bob.
    bobSecret_.fill(7);
    // Kept so that the card test can issue cards just before and just after this one.
    bobCardIssued_ = nowMs();
    MeshCard card{"bob", "ann", bobCardIssued_, bobSecret_, kBobNode};
    ASSERT_EQ(ann_->app->session().meshBook().acceptCard("bob", "ann", MeshCardText(card)),
              MeshContacts::CardOutcome::kStored);
  }
  VeltoApp& ann() { return *ann_->app; }

  // A frame sealed with `from`'s private key, as `outer` names its sender.
  std::string frame(const std::string& type, const std::string& sender,
                    const std::string& recipient, const std::string& body,
                    std::int64_t time = nowMs()) {
    // `sender` and `recipient` are only what the header claims; the seal is made with Bob's key
    // whatever they say. That is how a frame naming "carol" as its sender can be built.
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = sender;
    m.Recipient = recipient;
    m.Body = body;
    return SealMeshFrame(m, NewMeshId(), time, annKeys_.Public, bob_.Private);
  }

  std::size_t historyOfBob() { return store::QueryHistory(ann().session().db(), "bob").size(); }

  RunningApp* ann_ = nullptr;
  e2ee::KeyPair bob_;
  e2ee::KeyPair annKeys_;
  MeshSecret bobSecret_{};
  std::int64_t bobCardIssued_ = 0;
};

// Each case hands one frame to Ann's handler and looks at two results: whether the history grew,
// and whether a reply came back. They differ for repeats, which are not stored again but are still
// acknowledged, so that a peer whose acknowledgement was lost can stop retrying.
TEST_F(AnnWithBobTest, OnlyAFrameSealedWithItsHeaderFromTheContactsPinnedNodeIsDispatched) {
  protocol::VuruzMessage original;
  original.Type = "msg";
  original.Sender = "bob";
  original.Recipient = "ann";
  original.Body = "genuine";
  // Shared by the first frame and its retry, since the id is what marks the retry as the same
  // message although its sealed bytes differ.
  const MeshId originalId = NewMeshId();
  const std::string genuine =
      SealMeshFrame(original, originalId, nowMs(), annKeys_.Public, bob_.Private);
  // Bob retries under the same id when his acknowledgement was lost: a new seal and time.
  const std::string retry =
      SealMeshFrame(original, originalId, nowMs() + 1000, annKeys_.Public, bob_.Private);
  // Ann's own message to Bob: the pair shares one box key, so it opens at Ann too.
  protocol::VuruzMessage own;
  own.Type = "msg";
  own.Sender = "ann";
  own.Recipient = "bob";
  own.Body = "ann's own words";
  std::string reflected = SealMeshFrame(own, NewMeshId(), nowMs(), bob_.Public, annKeys_.Private);
  // Rewrites only the readable front of the frame: a version byte, a length byte and the sender's
  // name. For "ann" that is 2 + 3 = 5 bytes, replaced by the version, 3 and "bob". The box behind
  // it still names ann as the sender, and this mismatch is what must be noticed.
  reflected = std::string(1, char(kMeshFrameVersion)) + char(3) + "bob" +
              reflected.substr(2 + own.Sender.size());
  std::string tampered = genuine;
  // Flips one bit twenty bytes before the end, which lies in the sealed box and not in the
  // readable front.
  tampered[tampered.size() - 20] ^= 1;
  // The first protocol is a JSON message in which only the body is sealed; its type, sender and
  // status can be read and changed by whoever carries it.
  auto sealedV1 = [&](const std::string& type, const std::string& body) {
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = "bob";
    m.Recipient = "ann";
    m.Body = e2ee::SealText(body, annKeys_.Public, bob_.Private).text;
    m.Status = "ok";
    return protocol::EncodeJson(m);
  };

  struct Case {
    const char* what;
    // Holds the bytes, the node they came from, and a flag that is true for the first protocol.
    MeshInbound in;
    bool stored;
    bool acknowledged;
  };
  // The genuine frame comes first because the repeats after it rely on its being stored. The time
  // cases lie 11 * 60,000 = 660,000 ms from now and are refused in both directions, while the
  // retry, dated one second ahead, is accepted.
  const Case cases[] = {
      {"a genuine message", {genuine, kBobNode, false}, true, true},
      {"the same frame again", {genuine, kBobNode, false}, false, true},
      {"a retry under the same id", {retry, kBobNode, false}, false, true},
      {"the same frame from another node", {genuine, kStrangerNode, false}, false, false},
      {"a genuine frame from another node",
       {frame("msg", "bob", "ann", "x"), kStrangerNode},
       false,
       false},
      {"a byte of the box changed", {tampered, kBobNode}, false, false},
      {"sealed for another recipient", {frame("msg", "bob", "carol", "x"), kBobNode}, false, false},
      {"sealed naming another sender", {frame("msg", "carol", "ann", "x"), kBobNode}, false, false},
      {"the user's own text reflected", {reflected, kBobNode}, false, false},
      {"eleven minutes old",
       {frame("msg", "bob", "ann", "x", nowMs() - 11 * 60'000), kBobNode},
       false,
       false},
      {"eleven minutes ahead",
       {frame("msg", "bob", "ann", "x", nowMs() + 11 * 60'000), kBobNode},
       false,
       false},
      {"the first protocol in the name of a contact with a card",
       {sealedV1("msg", "old form"), kBobNode, true},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The history is kept from case to case, so each case is measured against the count just
    // before it.
    const std::size_t before = historyOfBob();
    const std::string reply = ann_->handler(c.in);
    EXPECT_EQ(historyOfBob(), before + (c.stored ? 1 : 0));
    EXPECT_EQ(!reply.empty(), c.acknowledged) << "an acknowledgement exactly for what was taken";
  }
  // After all the cases a single row remains, so neither the repeats nor the refused frames left
  // anything behind.
  auto history = store::QueryHistory(ann().session().db(), "bob");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].body, "genuine");
}

TEST_F(AnnWithBobTest, TheFirstProtocolTakesASealedFieldOnceAndNeverTheUsersOwn) {
  // Bob speaks only the first protocol: he never sent a card.
  ann().session().meshBook().forget("bob");
  auto v1 = [&](const std::string& type, const std::string& body) {
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = "bob";
    m.Recipient = "ann";
    m.Body = body;
    return protocol::EncodeJson(m);
  };
  // Sealed once and used for three cases, so that the second and third really repeat the first and
  // are not new seals of the same words.
  const std::string sealed = e2ee::SealText("first form", annKeys_.Public, bob_.Private).text;
  std::string upper = sealed;
  // The prefix keeps its spelling, so the field is still recognised as sealed. The rest now
  // differs as text, and a comparison of the exact characters would take it for a new message.
  for (std::size_t i = e2ee::kSealedPrefix.size(); i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  // A field Ann sealed for Bob, sent back in his name.
  protocol::VuruzMessage own;
  own.Type = "msg";
  own.Sender = "ann";
  own.Recipient = "bob";
  own.Body = "ann's own words";
  // Sealed by Ann's own session, so the field is exactly what she would have sent to Bob. The
  // assertion after it makes sure that the case tests a sealed field and not clear text, which is
  // refused for another reason.
  ann().session().keys().sealOutgoing(own, {});
  ASSERT_TRUE(e2ee::IsSealedText(own.Body));

  struct Case {
    const char* what;
    std::string bytes;
    bool stored;
  };
  const Case cases[] = {
      {"a sealed message", v1("msg", sealed), true},
      {"the same again", v1("msg", sealed), false},
      {"the same in capitals", v1("msg", upper), false},
      {"the user's own field sent back", v1("msg", own.Body), false},
      {"in the clear", v1("msg", "clear"), false},
      {"a server type, sealed",
       v1("kicked", e2ee::SealText("bye", annKeys_.Public, bob_.Private).text), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = historyOfBob();
    // The frames come from a node Ann does not know, and the first one is still stored: with Bob's
    // card forgotten there is no pinned node to compare with, and the seal alone decides.
    EXPECT_EQ(ann_->handler({c.bytes, kStrangerNode, true}), "") << "no reply on v1";
    EXPECT_EQ(historyOfBob(), before + (c.stored ? 1 : 0));
  }
  // The sealed "kicked" was the last case; had it been obeyed, Ann would be signed out now.
  EXPECT_TRUE(ann().session().link().signedIn());
}

// Every frame of the newer form here has the right key, the right names and the pinned node, so
// the type is the only reason left to drop it.
TEST_F(AnnWithBobTest, TypesThatSpeakForTheServerAreDroppedFromTheMesh) {
  // Counted beforehand, so that an obeyed "friend_accepted" or "friend_removed" would show as a
  // change.
  const std::size_t contacts = store::QueryFriendList(ann().session().db()).rows.size();
  testing::LogCapture log;
  for (const char* type : {"kicked", "auth_result", "msg_status", "friend_accepted",
                           "friend_removed", "presence", "mesh_card", "convo_msg"}) {
    SCOPED_TRACE(type);
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = "bob";
    m.Recipient = "ann";
    m.Body = "sealed by bob";
    const std::string sealed =
        SealMeshFrame(m, NewMeshId(), nowMs(), annKeys_.Public, bob_.Private);
    EXPECT_EQ(ann_->handler({sealed, kBobNode, false}), "");
    // The same word on the first protocol, as the mesh carried it before.
    m.Sender = "mallory";
    m.Body = e2ee::SealText("x", annKeys_.Public, bob_.Private).text;
    m.Status = "ok";
    // The second form differs in more than its encoding: it names a sender Ann has no card from,
    // so the rule about contacts with a card cannot be what stops it.
    EXPECT_EQ(ann_->handler({protocol::EncodeJson(m), kStrangerNode, true}), "");
  }
  EXPECT_TRUE(ann().session().link().signedIn()) << "still signed in: no \"kicked\" was obeyed";
  EXPECT_EQ(ann().username(), "ann") << "no \"auth_result\" renamed the user";
  EXPECT_EQ(store::QueryFriendList(ann().session().db()).rows.size(), contacts);
  EXPECT_EQ(ann().session().meshBook().pinnedPeerId("bob"), kBobNode) << "no card from the mesh";
  const std::string text = log.text();
  const std::string line = "[P2P] Dropped a \"kicked\" from the mesh";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // Two "kicked" frames were handed over, one in each form. The search goes on one character after
  // the first match and must find no second line.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";
}

// Each case sends one message with the server link down and lets the fake mesh answer in a
// different way. An exchange that ended without an error is not enough: the reply must be sealed
// with Bob's key and name the id of the very frame that was sent.
TEST_F(AnnWithBobTest, AMessageCountsAsSentOnlyOnBobsSealedAcknowledgement) {
  ann().Disconnect();  // the Vuruz cannot take it: the mesh can
  auto ackFromBob = [&](const FakeMesh::Sent& s, const e2ee::KeyPair& signer,
                        bool sameId) -> std::string {
    // Bob has to open the frame to learn its id. The text returned on failure is no valid
    // acknowledgement, so the case would then fail and not pass by accident.
    auto opened = OpenMeshFrame(s.payload, annKeys_.Public, bob_.Private);
    if (!opened) return "bob could not open it";
    return SealMeshAck("bob", "ann", sameId ? opened->header.id : NewMeshId(), nowMs(),
                       annKeys_.Public, signer.Private);
  };
  const e2ee::KeyPair stranger = e2ee::GenerateKeyPair().pair;
  struct Case {
    const char* what;
    std::function<std::string(const FakeMesh::Sent&, std::string&)> respond;
    store::SendingStatus status;
  };
  const Case cases[] = {
      {"acknowledged",
       [&](const FakeMesh::Sent& s, std::string& reply) {
         reply = ackFromBob(s, bob_, true);
         return std::string();
       },
       store::SendingStatus::kSent},
      {"closed without a reply", [](const FakeMesh::Sent&, std::string&) { return std::string(); },
       store::SendingStatus::kNotSent},
      {"acknowledging another message",
       [&](const FakeMesh::Sent& s, std::string& reply) {
         reply = ackFromBob(s, bob_, false);
         return std::string();
       },
       store::SendingStatus::kNotSent},
      {"the frame itself sent back",
       [](const FakeMesh::Sent& s, std::string& reply) {
         reply = s.payload;
         return std::string();
       },
       store::SendingStatus::kNotSent},
      {"acknowledged by someone without Bob's key",
       [&](const FakeMesh::Sent& s, std::string& reply) {
         reply = ackFromBob(s, stranger, true);
         return std::string();
       },
       store::SendingStatus::kNotSent},
      {"the node is not found",
       [](const FakeMesh::Sent&, std::string&) { return std::string("mesh node not found"); },
       store::SendingStatus::kNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so the wait below cannot be satisfied by a line that an earlier
    // case logged.
    testing::LogCapture log;
    ann_->mesh->setResponder(c.respond);
    // The fake keeps its frames from case to case, so the check further down looks for exactly one
    // more than this.
    const std::size_t before = ann_->mesh->sent().size();
    // The row starts as kSent, so for the acknowledged case the status alone would prove nothing.
    // That is why the test first waits for the log to name the outcome and only then looks at the
    // row.
    const std::int64_t row = store::InsertOwnMessage(ann().session().db(), "bob", "ann", c.what,
                                                     store::SendingStatus::kSent);
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Sender = "ann";
    m.Recipient = "bob";
    m.Body = c.what;
    ann().SendMessage(m);
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          const std::string t = log.text();
          return t.find("Mesh delivery acknowledged by bob") != std::string::npos ||
                 t.find("DHT fallback failed") != std::string::npos;
        },
        5s));
    ASSERT_TRUE(testing::PollUntil(
        [&] { return store::QueryMessageById(ann().session().db(), row)->status == c.status; },
        2s));
    auto sent = ann_->mesh->sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().user, "bob");
    EXPECT_EQ(sent.back().peerId, kBobNode) << "only Bob's pinned node";
    EXPECT_EQ(sent.back().rendezvous, MeshRendezvousName(bobSecret_, MeshDay(nowMs())));
    // The box opens with Ann's public and Bob's private key, although Ann sealed it with her
    // private and his public one: both combinations give the same shared key.
    auto opened = OpenMeshFrame(sent.back().payload, annKeys_.Public, bob_.Private);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header.type, "msg");
    EXPECT_EQ(opened->header.sender, "ann");
    EXPECT_EQ(opened->header.recipient, "bob");
    EXPECT_EQ(opened->message.Body, c.what) << "content in the clear inside the box";
  }
}

// Without a card there is neither a node nor a secret to look Bob up by. The message must then be
// marked as not sent, with no attempt made on the transport.
TEST_F(AnnWithBobTest, NoPinnedNodeMeansNothingGoesOverTheMesh) {
  ann().session().meshBook().forget("bob");
  ann().Disconnect();
  testing::LogCapture log;
  const std::int64_t row = store::InsertOwnMessage(ann().session().db(), "bob", "ann", "hello",
                                                   store::SendingStatus::kSent);
  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = "ann";
  m.Recipient = "bob";
  m.Body = "hello";
  ann().SendMessage(m);
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        return store::QueryMessageById(ann().session().db(), row)->status ==
               store::SendingStatus::kNotSent;
      },
      5s));
  // Read after the row has reached its final status, so an empty list means that no frame was sent
  // and not that it is still to come.
  EXPECT_TRUE(ann_->mesh->sent().empty());
  EXPECT_NE(log.text().find("no mesh card from bob"), std::string::npos) << log.text();
}

// Sends through the message store, which gives the message an id, unlike the bare messages above
// that carry none. The same acknowledgement therefore takes the row one step further, to
// kDelivered and not just kSent.
TEST_F(AnnWithBobTest, AMessageWithAnIdGoesUnderItAndBobsAcknowledgementMakesItDelivered) {
  ann().Disconnect();  // the Vuruz cannot take it: the mesh can
  ann_->mesh->setResponder([&](const FakeMesh::Sent& s, std::string& reply) {
    auto opened = OpenMeshFrame(s.payload, annKeys_.Public, bob_.Private);
    if (!opened) return std::string("bob could not open it");
    // The acknowledgement repeats the id read from the opened frame, which links it to the row.
    reply = SealMeshAck("bob", "ann", opened->header.id, nowMs(), annKeys_.Public, bob_.Private);
    return std::string();
  });
  const store::StoredMessage row = ann().session().messages().Send("bob", "by the mesh");
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        return store::QueryMessageById(ann().session().db(), row.id)->status ==
               store::SendingStatus::kDelivered;
      },
      5s));
  auto sent = ann_->mesh->sent();
  ASSERT_EQ(sent.size(), 1u);
  auto opened = OpenMeshFrame(sent[0].payload, annKeys_.Public, bob_.Private);
  ASSERT_TRUE(opened);
  EXPECT_EQ(MeshIdText(opened->header.id), row.messageId) << "the frame's id is the message's";
}

// The id decides that two copies are one message, whichever way they arrive. The mesh copy is
// handed in directly and the other goes through the server from a signed-in client.
TEST_F(AnnWithBobTest, AMessageByTheMeshAndByTheVuruzIsStoredOnce) {
  testing::Client bob = SignIn("bob", false);
  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = "bob";
  m.Recipient = "ann";
  m.Body = "both ways";
  // The mesh id is derived from this text by MeshIdFor, so both copies carry the same identity.
  m.ID = std::string(32, 'e');
  // Bob's client tried the mesh and the Vuruz both: the same id on either path.
  const std::string byMesh = SealMeshFrame(m, MeshIdFor(m), nowMs(), annKeys_.Public, bob_.Private);
  EXPECT_FALSE(ann_->handler(MeshInbound{byMesh, kBobNode}).empty()) << "acknowledged";
  bob->Send(m);
  // A second message with its own id follows the duplicate on the same connection. Once it has
  // arrived, the duplicate before it has been dealt with, so the test needs no fixed pause to show
  // that nothing was added.
  protocol::VuruzMessage next = m;
  next.Body = "and then";
  next.ID = std::string(32, 'f');
  bob->Send(next);
  // Waits for two or more: a duplicate stored by mistake also ends the wait, and the exact count
  // below then fails.
  ASSERT_TRUE(testing::PollUntil([&] { return historyOfBob() >= 2; }, 5s));
  auto history = store::QueryHistory(ann().session().db(), "bob");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].body, "both ways");
  EXPECT_EQ(history[1].body, "and then");
}

TEST_F(AnnWithBobTest, OnlyACardBobSealedForAnnAndNewerThanTheHeldOneIsKept) {
  const std::int64_t held = bobCardIssued_;
  // Builds the card's text with every field open to choice except the secret, which differs from
  // the one in the held card.
  auto card = [&](const std::string& sender, const std::string& recipient, std::int64_t issued,
                  const std::string& node) {
    MeshSecret secret{};
    secret.fill(1);
    return MeshCardText(MeshCard{sender, recipient, issued, secret, node});
  };
  auto sealedByBob = [&](const std::string& text) {
    return e2ee::SealText(text, annKeys_.Public, bob_.Private).text;
  };
  const std::string other = "12D3KooWOtherOtherOtherOtherOtherOtherOtherOther";
  struct Case {
    const char* what;
    std::string body;
    std::string pinned;  // afterwards
  };
  // The one acceptable card comes last, because it replaces the pinned node that the earlier cases
  // expect to find unchanged. Issue times are in milliseconds: held + 10 is newer and held - 10 is
  // older. Ann's own card opens at her because the pair shares a key, so the names inside it have
  // to rule it out.
  const Case cases[] = {
      {"in the clear", card("bob", "ann", held + 10, other), kBobNode},
      {"sealed by someone else",
       e2ee::SealText(card("bob", "ann", held + 10, other), annKeys_.Public,
                      e2ee::GenerateKeyPair().pair.Private)
           .text,
       kBobNode},
      {"for another user", sealedByBob(card("bob", "carol", held + 10, other)), kBobNode},
      {"naming another sender", sealedByBob(card("carol", "ann", held + 10, other)), kBobNode},
      {"older than the one held", sealedByBob(card("bob", "ann", held - 10, other)), kBobNode},
      {"Ann's own card sent back",
       e2ee::SealText(card("ann", "bob", held + 10, other), bob_.Public, annKeys_.Private).text,
       kBobNode},
      {"a newer card from Bob", sealedByBob(card("bob", "ann", held + 10, other)), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::VuruzMessage m;
    m.Type = "mesh_card";
    m.Sender = "bob";
    m.Recipient = "ann";
    m.Body = c.body;
    ann().HandleIncomingMessage(m);  // as the server relays it
    EXPECT_EQ(ann().session().meshBook().pinnedPeerId("bob"), c.pinned);
  }
}

// Here both sides are whole applications, and no card is planted by the test: each must receive
// the other's through the server after signing in.
TEST_F(MeshAppTest, FriendsHandEachOtherTheirCardsThroughTheServerAndARemovalRenewsTheSecret) {
  RunningApp& ann = start("ann", kAnnNode);
  RunningApp& bob = start("bob", kBobNode);
  // Cards arrive some time after the sign-in, so the pinned node is polled for and not read once.
  auto pinned = [](RunningApp& at, const std::string& contact, const std::string& node) {
    return testing::PollUntil(
        [&] { return at.app->session().meshBook().pinnedPeerId(contact) == node; }, 10s);
  };
  ASSERT_TRUE(pinned(ann, "bob", kBobNode));
  ASSERT_TRUE(pinned(bob, "ann", kAnnNode));
  // What each looks up is what the other announces.
  auto found = [](RunningApp& at, const std::string& contact, RunningApp& other) {
    // Compares the two ends of a lookup: the name `at` derives from the card it holds, and the
    // names `other` has announced on its own mesh. They agree only if both use the same secret.
    const auto names = other.mesh->names();
    return std::find(names.begin(), names.end(),
                     at.app->session().meshBook().rendezvousOf(contact, nowMs())) != names.end();
  };
  EXPECT_TRUE(found(ann, "bob", bob));
  EXPECT_TRUE(found(bob, "ann", ann));
  // Kept for the comparison after the removal; a new secret has to change the announced names.
  const auto annNames = ann.mesh->names();
  EXPECT_EQ(annNames.size(), 2u) << "today's and tomorrow's";
  for (const std::string& n : annNames)
    EXPECT_EQ(n.find("ann"), std::string::npos) << "nothing a stranger could derive: " << n;

  // Carol leaves Ann's contacts: she knew the secret, so it changes and Bob learns the new one.
  store::InsertContact(ann.app->session().db(), "carol");
  // Handed in as if the server had sent it; carol needs no account, only the contact row inserted
  // above.
  protocol::VuruzMessage removed;
  removed.Type = "friend_removed";
  removed.Sender = "carol";
  ann.app->HandleIncomingMessage(removed);
  // Read at once, without polling: Ann must already announce under the new secret when the handler
  // returns. Bob's side is polled for, since his new card has to travel through the server.
  EXPECT_NE(ann.mesh->names(), annNames);
  ASSERT_TRUE(testing::PollUntil([&] { return found(bob, "ann", ann); }, 10s))
      << "Bob got the card with the new secret";
}

// Ann starts with nothing stored and must get both options off. Bob's settings are written in the
// hook before his sign-in, because the factory receives them when the mesh starts.
TEST_F(MeshAppTest, TheMeshStartsInClientModeUnlessTheSettingsSayOtherwise) {
  RunningApp& ann = start("ann", kAnnNode);
  // Empty would mean that the factory never ran, and the values below could not be read.
  ASSERT_TRUE(ann.settings);
  EXPECT_FALSE(ann.settings->dhtServer);
  EXPECT_FALSE(ann.settings->legacySignal);
  RunningApp& bob = start("bob", kBobNode, [](VeltoApp& app) {
    store::WriteSetting(app.session().db(), store::setting::kMeshDhtServer, "1");
    store::WriteSetting(app.session().db(), store::setting::kMeshLegacySignal, "1");
  });
  ASSERT_TRUE(bob.settings);
  EXPECT_TRUE(bob.settings->dhtServer);
  EXPECT_TRUE(bob.settings->legacySignal);
}

}  // namespace
}  // namespace velto::app
