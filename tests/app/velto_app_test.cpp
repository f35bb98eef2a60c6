// The application object as a whole, on the offscreen platform: the UI thread stays free while
// the link dials, the mesh fallback and the mesh's sender check, and friend requests that arrive
// before there is a main window.
#include "app/velto_app.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <atomic>

#include "app/main_window.hpp"
#include "chat/audio/sound_cues.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "hanging_listener.hpp"
#include "log_capture.hpp"
#include "poll.hpp"
#include "qt_poll.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"
#include "vuruz_fixture.hpp"
#include "vuruz_process.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the whole application object on a temporary data directory, with the loopback and second
// endpoints on closed ports unless a test replaces them. One fixture works without a server and
// covers the UI thread during a dial, the mesh fallback and work still queued when the application
// goes. The other signs in to a real vuruz and covers inbound mesh traffic and waiting friend
// requests. The fake mesh keeps outgoing signals under a mutex, since the tests poll for them
// while the application works in the background.
class FakeMesh : public MeshService {
 public:
  std::string SendSignal(const std::string& user, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mu);
    signals_.emplace_back(user, payload);
    return {};
  }
  // Returns a copy made under the lock, so the caller can read it while further signals arrive.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard<std::mutex> lock(mu);
    return signals_;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> signals_;
};

class VeltoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("velto-app");
    options_.dataDir = dir_.string();
    options_.withTray = false;
    // Closed ports keep a server that happens to run on this machine from answering in place of
    // the test's own.
    options_.loopbackEndpoint = testing::ClosedPortUrl();
    options_.secondEndpoint = testing::ClosedPortUrl();
  }
  void TearDown() override {
    // Windows are closed while the application object still exists. Deferred deletes follow its
    // end, and the directory goes last because the application keeps its data there.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    app_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::filesystem::remove_all(dir_);
  }
  void start() {
    app_ = NewVeltoApp(options_);
    ASSERT_TRUE(app_);
    // Without the cues no test plays a sound when a message arrives.
    app_->Sounds.reset();
    app_->setUsername("ann");
  }

  std::filesystem::path dir_;
  AppOptions options_;
  std::unique_ptr<VeltoApp> app_;
};

TEST_F(VeltoAppTest, TheUiThreadKeepsRunningWhileEveryCandidateHangs) {
  testing::HangingListener custom, loopback, second;
  options_.loopbackEndpoint = loopback.url();
  options_.secondEndpoint = second.url();
  // With three listeners that never complete a handshake, the time-outs add up to about 9 s, well
  // past the 3 s watch below.
  options_.handshakeTimeout = 3000ms;
  start();
  app_->Link->setServerAddress(custom.url());
  // The gateway has no name on this machine's network; it fails on its own within the time-out.
  std::atomic<bool> dialling{true};
  app_->runInBackground([&] {
    app_->ConnectToServer("pw");
    dialling = false;
  });

  // Sends from the UI thread while the link dials: each returns at once, and the timer that
  // makes them keeps its pace.
  std::vector<Clock::time_point> ticks;
  // The two measures differ: this one times SendMessage alone, while the gap between ticks shows
  // anything that holds up the UI thread.
  Clock::duration longestSend{};
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ticks.push_back(Clock::now());
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Sender = "ann";
    m.Recipient = "bob";
    m.Body = "are you there?";
    const auto before = Clock::now();
    app_->SendMessage(m);
    longestSend = std::max(longestSend, Clock::now() - before);
  });
  timer.start(20);
  // The predicate ends the watch after 3 s; the 4 s passed to the poll is only an upper bound.
  const auto until = Clock::now() + 3s;
  testing::PollUntilWithEvents([&] { return Clock::now() >= until; }, 4s);
  timer.stop();
  EXPECT_TRUE(dialling) << "the candidates were meant to hang for the whole watch";

  // With fewer than two ticks there is no gap to measure, and the zero left in longestGap would
  // pass the check.
  ASSERT_GE(ticks.size(), 2u);
  Clock::duration longestGap{};
  for (std::size_t i = 1; i < ticks.size(); ++i)
    longestGap = std::max(longestGap, ticks[i] - ticks[i - 1]);
  // A UI thread that waited on the dial would show a gap of a whole handshake (3 s).
  EXPECT_LT(longestGap, 1000ms);
  EXPECT_LT(longestSend, 200ms);
  app_->Disconnect();
}

TEST_F(VeltoAppTest, WithoutAServerTheEnvelopeGoesToTheMeshSealed) {
  start();
  // The application owns the mesh from the next line on; the raw pointer is kept for reading and
  // stays valid until the application goes.
  auto* mesh = new FakeMesh;
  app_->P2P.reset(mesh);
  // Sealing needs both sides: ann's own keys and an accepted public key for bob. The test keeps
  // bob's private key so that it can open the result as he would.
  app_->Keys->loadOwnKeys("ann");
  auto bob = e2ee::GenerateKeyPair().pair;
  app_->Keys->acceptPeerKey("bob", {bob.Public.begin(), bob.Public.end()}, "");

  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = "ann";
  m.Recipient = "bob";
  m.Body = "over the mesh";
  app_->SendMessage(m);
  // The application was never connected, so the envelope takes the fallback. It gets there without
  // this thread processing events, hence the plain poll.
  ASSERT_TRUE(testing::PollUntil([&] { return !mesh->sent().empty(); }, 5s));
  auto [user, payload] = mesh->sent()[0];
  EXPECT_EQ(user, "bob");
  auto decoded = protocol::DecodeJson(payload);
  ASSERT_TRUE(decoded.message) << payload;
  EXPECT_TRUE(e2ee::IsSealedText(decoded.message->Body)) << "the fallback carries the sealed form";
  // Opening with ann's public and bob's private key shows that the text was sealed by her for him.
  EXPECT_EQ(e2ee::OpenSealedText(decoded.message->Body, app_->ownKeys()->Public, bob.Private),
            "over the mesh");
  EXPECT_EQ(payload.back(), '}') << "no trailing line feed";
}

class CountingLog : public ChatLog {
 public:
  void addBubble(const QString&, const QString&, bool) override { ++bubbles; }
  void refresh() override {}
  int bubbles = 0;
};

TEST_F(VeltoAppTest, WorkPostedToTheUiThreadGoesWithTheApplicationObject) {
  start();
  CountingLog log;
  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = "bob";
  m.Body = "hello";
  // The open conversation is what connects bob's messages to this log.
  app_->Conversations->open("bob", &log, nullptr);
  app_->HandleIncomingMessage(m);  // the bubble is posted to the UI thread
  // This first delivery shows that a posted bubble does reach the log. Without it, the unchanged
  // count at the end would prove nothing.
  QCoreApplication::processEvents();
  ASSERT_EQ(log.bubbles, 1);

  app_->HandleIncomingMessage(m);
  // The log is a local that outlives the application, so a post that still ran would be counted.
  app_.reset();  // before the post runs
  QCoreApplication::processEvents();
  EXPECT_EQ(log.bubbles, 1) << "a post outlived the object it was for";
}

// Signed in to a real vuruz.
class SignedInAppTest : public testing::VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    // A fatal failure in the base set-up returns only from that function; going on would use a
    // server that may not be running.
    if (HasFatalFailure()) return;
    dir_ = testing::MakeTempDir("velto-app");
    options_.dataDir = dir_.string();
    options_.withTray = false;
    options_.loopbackEndpoint = testing::ClosedPortUrl();
    options_.secondEndpoint = testing::ClosedPortUrl();
    CreateAccount("ann");
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    // The application, and its link with it, goes before the base class takes the server down.
    app_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::filesystem::remove_all(dir_);
    VuruzTest::TearDown();
  }
  void start() {
    app_ = NewVeltoApp(options_);
    ASSERT_TRUE(app_);
    app_->Sounds.reset();
    app_->setUsername("ann");
    app_->Link->setServerAddress("ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws");
  }
  std::string signIn() { return app_->ConnectToServer(PasswordOf("ann")); }

  std::filesystem::path dir_;
  AppOptions options_;
  std::unique_ptr<VeltoApp> app_;
};

TEST_F(SignedInAppTest, TheMeshDispatchesOnlySealedTrafficFromAnAcceptedContact) {
  start();
  SignalHandler handler;
  // Takes the place of the real mesh and keeps the handler, so the test can hand in payloads as if
  // a peer had sent them. It must be set before the sign-in, which is when the mesh is created.
  app_->CreateMesh = [&](const std::string& user, SignalHandler onSignal, std::string&) {
    EXPECT_EQ(user, "ann");
    handler = std::move(onSignal);
    return std::make_unique<FakeMesh>();
  };
  ASSERT_EQ(signIn(), "");
  ASSERT_TRUE(handler) << "the mesh starts with the first sign-in";
  auto bob = e2ee::GenerateKeyPair().pair;
  // Bob gets both an accepted key and a contact row, so the refusals below cannot be put down to
  // an unknown sender.
  app_->Keys->acceptPeerKey("bob", {bob.Public.begin(), bob.Public.end()}, "");
  store::InsertContact(*app_->DB, "bob");

  auto envelope = [](const std::string& type, const std::string& body) {
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = "bob";
    m.Recipient = "ann";
    m.Body = body;
    return protocol::EncodeJson(m);
  };
  // None of the three may be dispatched: a clear message, a clear control envelope and text that
  // does not decode. The second would cost bob his place in the contact list.
  handler(envelope("msg", "in the clear"));
  handler(envelope("friend_removed", ""));
  handler("not an envelope");
  EXPECT_TRUE(store::QueryHistory(*app_->DB, "bob").empty());
  EXPECT_EQ(store::QueryFriendList(*app_->DB).rows.size(), 1u) << "bob is still a contact";

  // Same sender and type as the first payload, with only the body sealed. The history is read
  // straight after, so the handler must have stored the message by the time it returns.
  handler(envelope("msg", e2ee::SealText("sealed", app_->ownKeys()->Public, bob.Private).text));
  auto history = store::QueryHistory(*app_->DB, "bob");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].body, "sealed");
}

TEST_F(SignedInAppTest, RequestsWaitingAtSignInAreOfferedOnceTheMainWindowIsShown) {
  // Both requests are made before ann's application exists, so they are already waiting when she
  // signs in.
  for (const char* name : {"bob", "carol"}) {
    CreateAccount(name);
    testing::Client c = SignIn(name, false);
    c->Send(Envelope("friend_request", name, "ann"));
    // A round trip: the search is answered after the request has been taken.
    c->Send(Envelope("search", name, "", "ann"));
    ASSERT_TRUE(c->Expect("search_results"));
  }
  start();
  std::vector<std::string> offered;
  // Replaces the dialog with a record of names, set before the sign-in so that an offer made too
  // early is caught.
  app_->Shell.showFriendRequestDialog = [&](const std::string& n) { offered.push_back(n); };
  ASSERT_EQ(signIn(), "");
  ASSERT_TRUE(testing::PollUntilWithEvents(
      [&] { return app_->Contacts->pendingInbound().size() == 2; }, 5s));
  // One more pass over the event queue gives a wrongly queued offer the chance to show itself.
  QCoreApplication::processEvents();
  EXPECT_TRUE(offered.empty()) << "no main window yet";

  // The offers are made within this call, as the list is checked without processing events in
  // between.
  ShowMainWindow(*app_);
  EXPECT_EQ(offered, (std::vector<std::string>{"bob", "carol"}));
  ShowMainWindow(*app_);  // shown again (a second sign-in): nothing is offered twice
  EXPECT_EQ(offered.size(), 2u);
}

}  // namespace
}  // namespace velto::app
