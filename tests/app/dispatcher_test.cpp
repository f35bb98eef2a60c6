// The dispatcher with real services on a real main.db, and recorders where the machine's edge
// would be (sounds, notifications, windows, calls). No QApplication, no sound server.
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/conversation_service.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "protocol/message_id.hpp"
#include "store/contacts.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"
#include "vuruz_process.hpp"

namespace velto::app {
namespace {

// Takes the place of an open chat view. Bubbles are kept as "author: text", with " (mine)" added
// for the user's own, and delivery changes as pairs of row and state, so a test can compare whole
// vectors, order included.
class RecordingLog : public ChatLog {
 public:
  void addBubble(const QString& author, const QString& text, bool mine) override {
    lines.push_back((author + ": " + text).toStdString() + (mine ? " (mine)" : ""));
  }
  void showDelivery(std::int64_t messageId, int sendingStatus) override {
    // The interface carries the state as a plain int; it is cast back here so that tests compare
    // named states.
    deliveries.emplace_back(messageId, static_cast<store::SendingStatus>(sendingStatus));
  }
  void refresh() override {}
  std::vector<std::string> lines;
  std::vector<std::pair<std::int64_t, store::SendingStatus>> deliveries;
};

// Writes each call down as one string of verb, peer or error, and payload. One comparison of
// events then checks what reached the call service, in which order, and that nothing else did.
class RecordingCalls : public CallService {
 public:
  void OnCallOffer(const std::string& peer, const std::string& sdp,
                   const CallConfiguration& configuration) override {
    events.push_back("offer " + peer + " " + sdp);
    offered = configuration;
  }
  std::string HandleAnswer(const std::string& peer, const std::string& sdp) override {
    events.push_back("answer " + peer + " " + sdp);
    return {};
  }
  std::string AddICECandidate(const std::string& peer, const std::string& candidate) override {
    events.push_back("candidate " + peer + " " + candidate);
    return {};
  }
  void OnCallEnded(const std::string& peer) override { events.push_back("ended " + peer); }
  void OnCallRestart(const std::string& peer, const std::string& sdp) override {
    events.push_back("restart " + peer + " " + sdp);
  }
  void OnCallRejected(const std::string& peer) override { events.push_back("rejected " + peer); }
  // The return value tells the dispatcher whether a call window showed the error. On false the
  // dispatcher has to raise a notification instead.
  bool OnCallError(const std::string& error) override {
    events.push_back("error " + error);
    return showsErrors;
  }
  bool showsErrors = false;
  void SetTurn(const protocol::TurnConfig& turn) override { events.push_back("turn " + turn.URL); }
  std::vector<std::string> events;
  CallConfiguration offered;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Builds the services from the bottom up: database, key protector, services, then the dispatcher
  // that refers to them all. Every outward link ends in a member vector or counter, which the
  // tests read afterwards.
  void SetUp() override {
    dir_ = testing::MakeTempDir("velto-dispatch");
    db_ = store::Database::Open((dir_ / "main.db").string()).db;
    ASSERT_TRUE(db_);
    store::CreateSchema(*db_);
    keystore::ProtectorOptions options;
    options.keyFile = dir_ / "wrapping.key";
    // Kept short so that waiting for the secret service cannot hold up each test for long.
    options.secretServiceTimeout = std::chrono::milliseconds(200);
    protector_ = std::make_unique<keystore::PrivateKeyProtector>(options);
    // Shared by the key, contacts and message services and by the dispatcher, so sent_ holds all
    // outgoing envelopes in one sequence.
    auto send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    // The signed-in name stays "ann" for the whole test. A name handed over by the dispatcher is
    // only recorded in username_ and does not change this one.
    auto user = [] { return std::string("ann"); };
    keys_ = std::make_unique<KeyService>(*db_, *protector_, KeyService::Links{send, user, {}});
    contacts_ =
        std::make_unique<ContactsService>(*db_, presence_, ContactsService::Links{send, user, {}});
    conversations_ = std::make_unique<ConversationService>(std::chrono::milliseconds(3000));
    messages_ = std::make_unique<MessageService>(*db_, MessageService::Links{user, send});
    // What the application's UI events do with them, without the event loop between.
    messages_->messageAdded.subscribeForever([this](const MessageAdded& e) {
      // The conversation service decides between a bubble and a notice. It gives a notice back
      // only when one should be shown, and that lands in notices_ next to those the dispatcher
      // raises itself.
      if (auto notice = conversations_->onMessageAdded(e, "ann"))
        notices_.push_back(notice->title + ": " + notice->text);
    });
    // A changed state travels from the message service through this event to the conversation
    // service, and from there to the view opened for that chat, if there is one.
    messages_->deliveryChanged.subscribeForever([this](const DeliveryChanged& e) {
      conversations_->showDelivery(e.chat, e.row, int(e.state));
    });
    Dispatcher::Links links;
    links.heartbeat = [this] { ++heartbeats_; };
    links.playSound = [this](const std::string& f) { sounds_.push_back(f); };
    links.notify = [this](const std::string& t, const std::string& b) {
      notices_.push_back(t + ": " + b);
    };
    // Runs the work at once on the calling thread, so its effects are visible as soon as
    // dispatch() returns and no event loop is needed.
    links.postToUi = [](std::function<void()> fn) { fn(); };
    links.username = user;
    links.setUsername = [this](const std::string& n) { username_ = n; };
    links.ownStatus = [] { return std::string("Away"); };
    links.send = send;
    links.endSession = [this] { ++sessionsEnded_; };
    // Looks at calls_ when it is called, not when it is built, so a test may install, replace or
    // drop the call service after SetUp. Without one the settings go nowhere.
    links.turn = [this](const protocol::TurnConfig& t) {
      if (calls_) calls_->SetTurn(t);
    };
    links.calls = [this]() -> std::shared_ptr<CallService> { return calls_; };
    // Answers true, as if a window had been open and was closed.
    links.closeCallWindow = [this](const std::string& peer) {
      closedCallWindows_.push_back(peer);
      return true;
    };
    links.showIncomingCall = [this](const std::string& peer, const std::string&) {
      ringing_.push_back(peer);
    };
    dispatcher_ =
        std::make_unique<Dispatcher>(*db_, *keys_, *contacts_, *conversations_, *messages_, links);
  }
  // Takes things down in the reverse of the order they were built, so nothing outlives what it
  // refers to. The database has to be closed before its directory is removed.
  void TearDown() override {
    dispatcher_.reset();
    messages_.reset();
    conversations_.reset();
    contacts_.reset();
    keys_.reset();
    protector_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Takes the envelope by value, so a test can dispatch the same message several times. The
  // default context is that of a message that came through the server.
  void dispatch(protocol::VuruzMessage m, const InboundContext& from = {}) {
    dispatcher_->HandleIncomingMessage(std::move(m), from);
  }
  // Fills in the type and the sender only; a test adds the fields its message type needs.
  static protocol::VuruzMessage envelope(const std::string& type, const std::string& sender) {
    protocol::VuruzMessage m;
    m.Type = type;
    m.Sender = sender;
    return m;
  }
  // Names come in list order, and the built-in echo entry stands first even though no test inserts
  // it.
  std::vector<std::string> friendNames() const {
    std::vector<std::string> names;
    for (const FriendInfo& f : contacts_->friends()) names.push_back(f.Username);
    return names;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<keystore::PrivateKeyProtector> protector_;
  PresenceState presence_;
  std::unique_ptr<KeyService> keys_;
  std::unique_ptr<ContactsService> contacts_;
  std::unique_ptr<ConversationService> conversations_;
  std::unique_ptr<MessageService> messages_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<RecordingCalls> calls_;
  std::vector<protocol::VuruzMessage> sent_;
  std::vector<std::string> sounds_, notices_, closedCallWindows_, ringing_;
  std::string username_;
  int heartbeats_ = 0, sessionsEnded_ = 0;
};

TEST_F(DispatcherTest, AnUnknownTypeOnlyRefreshesTheHeartbeat) {
  dispatch(envelope("no_such_type", "bob"));
  // The heartbeat counts for any incoming envelope, even when no handler knows its type.
  EXPECT_EQ(heartbeats_, 1);
  EXPECT_TRUE(sounds_.empty());
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DispatcherTest, FriendRemovedDeletesTheContactAndReloadsTheList) {
  store::InsertContact(*db_, "bob");
  store::InsertContact(*db_, "carol");
  // Loaded before the subscription below, so that the reload count covers the dispatch alone.
  contacts_->loadFriends();
  int reloads = 0;
  Subscription s = contacts_->listReloaded.subscribe([&] { ++reloads; });
  dispatch(envelope("friend_removed", "bob"));
  EXPECT_EQ(friendNames(), (std::vector<std::string>{kEchoName, "carol"}));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(sounds_.empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(DispatcherTest, KickedEndsTheSessionAndSaysWhy) {
  auto m = envelope("kicked", "");
  m.Body = "Signed in from another location";
  dispatch(m);
  EXPECT_EQ(sessionsEnded_, 1);
  EXPECT_EQ(notices_, (std::vector<std::string>{"Velto: Signed in from another location"}));
}

TEST_F(DispatcherTest, ConvoLeftShowsALineOnlyInAnOpenViewAndStoresNothing) {
  auto m = envelope("convo_left", "bob");
  m.ConvoID = "convo_1_ann";
  dispatch(m);  // no view open: nothing at all
  RecordingLog log;
  conversations_->open("convo_1_ann", &log, nullptr);
  // The same envelope as before the view was opened. A single line in the log proves that the
  // first one was not kept back and shown on opening.
  dispatch(m);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"system: bob left the conversation"}));
  EXPECT_TRUE(store::QueryHistory(*db_, "convo_1_ann").empty());
  EXPECT_EQ(conversations_->unread("convo_1_ann"), 0);
}

// A declined call's window is the call service's to close: it first says who declined.
TEST_F(DispatcherTest, CallEndClosesTheWindowAndRejectTellsTheCallService) {
  struct Case {
    const char* type;
    std::vector<std::string> closed, events;
  };
  // Both types play the hang-up sound and inform the call service, but only call_end closes the
  // window through the link.
  const Case cases[] = {{"call_end", {"bob"}, {"ended bob"}},
                        {"call_reject", {}, {"rejected bob"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sounds_.clear();
    closedCallWindows_.clear();
    // A new recorder for each case, so events from the previous one cannot leak into the
    // comparison.
    calls_ = std::make_shared<RecordingCalls>();
    dispatch(envelope(c.type, "bob"));
    EXPECT_EQ(sounds_, (std::vector<std::string>{"CallHangup.wav"}));
    EXPECT_EQ(closedCallWindows_, c.closed);
    EXPECT_EQ(calls_->events, c.events);
  }
}

TEST_F(DispatcherTest, CallErrorGoesToTheCallWindowAndIsANotificationOnlyWhenNoneShowsIt) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    notices_.clear();
    calls_ = std::make_shared<RecordingCalls>();
    calls_->showsErrors = shown;
    auto m = envelope("call_error", "");
    m.Error = "bob is offline";
    dispatch(m);
    EXPECT_EQ(calls_->events, (std::vector<std::string>{"error bob is offline"}));
    // With shown true the notice list must be empty; with shown false it must hold something.
    // Either way the call service was asked first.
    EXPECT_EQ(notices_.empty(), shown);
  }
}

TEST_F(DispatcherTest, CallSignallingReachesTheCallServiceWithTheStunConfiguration) {
  calls_ = std::make_shared<RecordingCalls>();
  auto offer = envelope("call_offer", "bob");
  offer.SDP = "v=0 m=audio offer";
  dispatch(offer);
  auto answer = envelope("call_answer", "bob");
  answer.SDP = "v=0 answer";
  dispatch(answer);
  auto candidate = envelope("ice_candidate", "bob");
  // The candidate is JSON text, and it must arrive at the call service unchanged, not parsed and
  // written anew.
  candidate.Candidate = "{\"candidate\":\"c\"}";
  dispatch(candidate);
  EXPECT_EQ(calls_->events,
            (std::vector<std::string>{"offer bob v=0 m=audio offer", "answer bob v=0 answer",
                                      "candidate bob {\"candidate\":\"c\"}"}));
  EXPECT_TRUE(sounds_.empty()) << "the call service rings, once, when it rings at all";
  ASSERT_EQ(calls_->offered.iceServers.size(), 3u);
  for (const IceServer& s : calls_->offered.iceServers) {
    ASSERT_EQ(s.urls.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the URL begins with "stun:".
    EXPECT_EQ(s.urls[0].rfind("stun:", 0), 0u) << s.urls[0];
    EXPECT_NE(s.urls[0].find(":19302"), std::string::npos) << s.urls[0];
  }
  EXPECT_TRUE(ringing_.empty()) << "the call service rings, not the fallback dialog";
}

TEST_F(DispatcherTest, AnOfferOfOnlyTheDataChannelReachesTheCallServiceWithoutASound) {
  calls_ = std::make_shared<RecordingCalls>();
  auto offer = envelope("call_offer", "bob");
  // There is no "m=audio" in this offer, only "m=application". It must take the same path to the
  // call service as an offer with sound.
  offer.SDP = "v=0 m=application offer";
  dispatch(offer);
  EXPECT_EQ(calls_->events, (std::vector<std::string>{"offer bob v=0 m=application offer"}));
  EXPECT_TRUE(sounds_.empty());
}

// A fresh connection for a call in progress goes to the call service and rings nothing.
TEST_F(DispatcherTest, ARenewedConnectionReachesTheCallServiceWithoutARing) {
  calls_ = std::make_shared<RecordingCalls>();
  auto restart = envelope("call_restart", "bob");
  restart.SDP = "v=0 m=audio renewed";
  dispatch(restart);
  EXPECT_EQ(calls_->events, (std::vector<std::string>{"restart bob v=0 m=audio renewed"}));
  EXPECT_TRUE(sounds_.empty());
  EXPECT_TRUE(ringing_.empty());
  // From here the calls link yields null. An offer would now fall back to the ringing dialog, but
  // a restart must not, as it belongs to a call that already exists.
  calls_.reset();
  dispatch(restart);  // no call service: nothing rings either
  EXPECT_TRUE(ringing_.empty());
}

TEST_F(DispatcherTest, WithoutACallServiceAnOfferRingsTheDialog) {
  auto offer = envelope("call_offer", "bob");
  offer.SDP = "v=0";
  // calls_ was never set, so the dispatcher finds no call service and uses the showIncomingCall
  // link.
  dispatch(offer);
  EXPECT_EQ(ringing_, (std::vector<std::string>{"bob"}));
}

TEST_F(DispatcherTest, SignInResultPostsToItsConnectionAndHandsTheTurnSettingsOn) {
  calls_ = std::make_shared<RecordingCalls>();
  auto ok = envelope("auth_result", "Ann");
  ok.Status = "ok";
  ok.Turn = protocol::TurnConfig{"turn:relay.example:3478", "u", "p"};
  auto auth = std::make_shared<AuthChannel>();
  dispatch(ok, InboundContext{auth, false});
  // A wait of zero only looks at the channel. That is enough, because the result is posted before
  // dispatch() returns.
  EXPECT_EQ(auth->wait(std::chrono::milliseconds(0)), std::optional<bool>(true));
  EXPECT_EQ(username_, "Ann") << "the server's spelling of the name";
  // The test never loads a key itself, so the successful sign-in must have done it. Whoever wakes
  // on the channel may rely on the key being there.
  EXPECT_TRUE(keys_->ownKeys()) << "the key is in place before the result is posted";
  EXPECT_EQ(calls_->events, (std::vector<std::string>{"turn turn:relay.example:3478"}));

  auto refused = envelope("auth_result", "Ann");
  refused.Status = "error";
  // Each sign-in attempt gets its own channel, so the success posted earlier cannot be mistaken
  // for the answer to this one.
  auto second = std::make_shared<AuthChannel>();
  dispatch(refused, InboundContext{second, false});
  EXPECT_EQ(second->wait(std::chrono::milliseconds(0)), std::optional<bool>(false));
}

TEST_F(DispatcherTest, ABusyServersRetryHintIsKeptWithTheRefusalWhenItIsSane) {
  struct Case {
    std::string retryAfter;
    long kept;  // seconds; 0: refused without a hint
  };
  // An hour is kept and a day is not, so the upper limit lies somewhere from 3600 up to but not
  // including 86400. Empty, zero, negative and non-numeric texts all give 0, and the refusal
  // itself is posted in every case.
  for (const Case& c : {Case{"7", 7}, Case{"3600", 3600}, Case{"", 0}, Case{"0", 0}, Case{"-5", 0},
                        Case{"abc", 0}, Case{"86400", 0}}) {
    auto busy = envelope("auth_result", "Ann");
    busy.Status = "error";
    busy.Error = "server busy, try again later";
    busy.RetryAfter = c.retryAfter;
    auto auth = std::make_shared<AuthChannel>();
    dispatch(busy, InboundContext{auth, false});
    EXPECT_EQ(auth->wait(std::chrono::milliseconds(0)), std::optional<bool>(false)) << c.retryAfter;
    EXPECT_EQ(auth->retryAfter().count(), c.kept) << c.retryAfter;
  }
}

TEST_F(DispatcherTest, PendingRequestsReplaceTheListAndWaitToBeOfferedInOrder) {
  dispatch(envelope("friend_request", "zed"));
  auto pending = envelope("pending_requests", "");
  pending.Results = std::vector<std::string>{"bob", "carol", "dan"};
  dispatch(pending);
  // Zed's earlier request is gone: the server's list replaces what was collected and is not merged
  // into it.
  EXPECT_EQ(contacts_->pendingInbound(), (std::vector<std::string>{"bob", "carol", "dan"}));
  EXPECT_EQ(contacts_->takeUnoffered(), (std::vector<std::string>{"bob", "carol", "dan"}));
  EXPECT_TRUE(contacts_->takeUnoffered().empty()) << "each is offered once";
}

TEST_F(DispatcherTest, ARequestAnsweredBeforeItWasOfferedIsNotOfferedAnyMore) {
  dispatch(envelope("friend_request", "bob"));
  dispatch(envelope("friend_request", "bob"));  // asked twice: two entries
  contacts_->answerFriendRequest("bob", true);
  // One answer takes away one entry: bob, bob becomes bob. The same goes for the requests still
  // waiting to be offered.
  EXPECT_EQ(contacts_->pendingInbound(), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(contacts_->takeUnoffered(), (std::vector<std::string>{"bob"}));
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().Type, "friend_accept");
  // In an accept, Sender carries the name of the person whose request is answered, not that of the
  // signed-in user.
  EXPECT_EQ(sent_.back().Sender, "bob");
  EXPECT_EQ(friendNames(), (std::vector<std::string>{kEchoName, "bob"}));
}

TEST_F(DispatcherTest, PresenceAndProfileChangeOnlyEntriesOfTheList) {
  store::InsertContact(*db_, "bob");
  contacts_->loadFriends();
  std::vector<std::string> changed;
  Subscription s =
      contacts_->entryChanged.subscribe([&](const std::string& user) { changed.push_back(user); });
  auto presence = envelope("presence", "bob");
  presence.Status = "DND";
  dispatch(presence);
  auto stranger = envelope("friend_status", "zed");  // not a contact: nothing to refresh
  stranger.Status = "Online";
  dispatch(stranger);
  auto profile = envelope("profile_update", "bob");
  profile.DisplayName = "Bobby";
  profile.Mood = "busy";
  dispatch(profile);
  // Three envelopes, two events: bob's presence and bob's profile. Zed is not in the list, so
  // nothing is announced for him.
  EXPECT_EQ(changed, (std::vector<std::string>{"bob", "bob"})) << "each names the entry";
  auto friends = contacts_->friends();
  // The echo entry and bob, which makes index 1 bob in the checks that follow.
  ASSERT_EQ(friends.size(), 2u);
  EXPECT_EQ(friends[1].Status, "DND") << "shown as received until the next reload";
  EXPECT_EQ(friends[1].DisplayName, "Bobby");
  EXPECT_EQ(friends[1].Mood, "busy");
  contacts_->loadFriends();
  // The status written into the entry does not survive a reload: "DND" was received, yet the
  // rebuilt list says "Offline".
  EXPECT_EQ(contacts_->friends()[1].Status, "Offline");
  // One sound in all for the three envelopes, not one for each.
  EXPECT_EQ(sounds_, (std::vector<std::string>{"FriendOnline.wav"}));
}

TEST_F(DispatcherTest, AMessageThatCannotBeOpenedIsStoredAsHandshakingAndCountedUnread) {
  auto m = envelope("msg", "bob");
  m.Body = "E2EE:00112233";  // sealed, but no key for bob
  dispatch(m);
  auto history = store::QueryHistory(*db_, "bob");
  ASSERT_EQ(history.size(), 1u);
  // The placeholder is stored in place of the sealed text, and the message still takes the normal
  // route: a row, an unread count, a notice and a sound.
  EXPECT_EQ(history[0].body, "[Encrypted Message - Handshaking...]");
  EXPECT_EQ(conversations_->unread("bob"), 1);
  EXPECT_EQ(notices_,
            (std::vector<std::string>{"Message from bob: [Encrypted Message - Handshaking...]"}));
  EXPECT_EQ(sounds_, (std::vector<std::string>{"MessageIncoming.wav"}));
}

TEST_F(DispatcherTest, AMessageForAnOpenViewIsABubbleNotANotification) {
  RecordingLog log;
  // The view is registered under the chat's name, which for a direct message is the sender. That
  // is how the dispatched message finds it.
  conversations_->open("bob", &log, nullptr);
  auto m = envelope("msg", "bob");
  m.Body = "hi";
  dispatch(m);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"bob: hi"}));
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(conversations_->unread("bob"), 0);
}

TEST_F(DispatcherTest, AKeyRequestIsAnsweredWithTheOwnKeyAndPresence) {
  // Without a key of its own the client stays silent; it does not reply with an empty key field.
  dispatch(envelope("key_request", "bob"));
  EXPECT_TRUE(sent_.empty()) << "no own key yet: nothing to send";
  keys_->loadOwnKeys("ann");
  dispatch(envelope("key_request", "bob"));
  ASSERT_EQ(sent_.size(), 1u);
  const protocol::VuruzMessage& reply = sent_[0];
  // There is no reply type of its own. The key and its fingerprint travel in a presence envelope
  // addressed to the asker, with the current status from the ownStatus link.
  EXPECT_EQ(reply.Type, "presence");
  EXPECT_EQ(reply.Recipient, "bob");
  EXPECT_EQ(reply.Sender, "ann");
  EXPECT_EQ(reply.Status, "Away");
  auto own = keys_->ownKeys();
  EXPECT_EQ(reply.PublicKey, std::vector<std::uint8_t>(own->Public.begin(), own->Public.end()));
  EXPECT_EQ(reply.KeyFingerprint, e2ee::Fingerprint(own->Public));
}

TEST_F(DispatcherTest, SealedFieldsFromAKnownSenderArriveOpened) {
  keys_->loadOwnKeys("ann");
  auto bob = e2ee::GenerateKeyPair().pair;
  auto presence = envelope("presence", "bob");
  presence.Status = "Online";
  // Bob's public key becomes known through his presence. Without this step his message below would
  // be stored as the handshaking placeholder.
  presence.PublicKey.assign(bob.Public.begin(), bob.Public.end());
  dispatch(presence);
  RecordingLog log;
  conversations_->open("bob", &log, nullptr);
  auto m = envelope("msg", "bob");
  // Sealed as bob would do it: to ann's public key, with his own private key.
  m.Body = e2ee::SealText("sealed hello", keys_->ownKeys()->Public, bob.Private).text;
  dispatch(m);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"bob: sealed hello"}));
}

// ---- a message's identity ----

protocol::VuruzMessage statusOf(const std::string& body, const std::string& id) {
  protocol::VuruzMessage m;
  m.Type = "msg_status";
  m.Sender = "bob";
  m.Body = body;
  m.ID = id;
  // A failed delivery is marked twice, in the body and with an error status; the other bodies
  // leave Status empty.
  if (body == "not_sent") m.Status = "error";
  return m;
}

TEST_F(DispatcherTest, TwoMessagesInFlightEachEndWithTheStateOfTheirOwnStatus) {
  RecordingLog log;
  conversations_->open("bob", &log, nullptr);
  // Send stores the row, hands the envelope to the send link and returns the stored message. Its
  // id is the row number in main.db, while messageId is the text that statuses refer to.
  const auto first = messages_->Send("bob", "first");
  const auto second = messages_->Send("bob", "second");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].ID, first.messageId);
  EXPECT_EQ(sent_[1].ID, second.messageId);
  EXPECT_TRUE(protocol::IsMessageId(first.messageId));
  EXPECT_NE(first.messageId, second.messageId);
  // The newer one's status comes first, each naming its message.
  dispatch(statusOf("delivered", second.messageId));
  dispatch(statusOf("delivered_offline", first.messageId));
  // "delivered_offline" means the server keeps the message for later, hence queued. Had the
  // statuses been matched by age, the two rows would have swapped states.
  EXPECT_EQ(store::QueryMessageById(*db_, first.id)->status, store::SendingStatus::kQueued);
  EXPECT_EQ(store::QueryMessageById(*db_, second.id)->status, store::SendingStatus::kDelivered);
  using D = std::pair<std::int64_t, store::SendingStatus>;
  // The view hears of the changes in the order the statuses came, the second message first.
  EXPECT_EQ(log.deliveries, (std::vector<D>{{second.id, store::SendingStatus::kDelivered},
                                            {first.id, store::SendingStatus::kQueued}}));
  // Delivered stays delivered whatever becomes of another copy; a status about no message of
  // ours, or a "delivered" without an id, moves nothing.
  dispatch(statusOf("not_sent", second.messageId));
  // Thirty-two characters of 'f' make a well-formed id that belongs to no stored row, so this
  // tests the lookup and not the format check.
  dispatch(statusOf("delivered", std::string(32, 'f')));
  dispatch(statusOf("delivered", ""));
  EXPECT_EQ(store::QueryMessageById(*db_, second.id)->status, store::SendingStatus::kDelivered);
  EXPECT_EQ(store::QueryMessageById(*db_, first.id)->status, store::SendingStatus::kQueued);
  EXPECT_EQ(log.deliveries.size(), 2u);
}

TEST_F(DispatcherTest, WithoutAnIdAStatusConcernsTheNewestMessageStillSent) {
  // What a server that knows no ids sends: the older rule, newest "sent" first.
  const auto first = messages_->Send("bob", "first");
  const auto second = messages_->Send("bob", "second");
  struct Step {
    const char* body;
    std::int64_t row;
    store::SendingStatus state;
  };
  // Both rows start as "sent". The first step takes the newer one, which leaves the older as the
  // newest still sent, and so the second step falls to it.
  const Step steps[] = {
      {"delivered_offline", second.id, store::SendingStatus::kQueued},
      {"not_sent", first.id, store::SendingStatus::kNotSent},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    dispatch(statusOf(step.body, ""));
    EXPECT_EQ(store::QueryMessageById(*db_, step.row)->status, step.state);
  }
  // Nothing is left "sent": a further status changes nothing.
  dispatch(statusOf("delivered_offline", ""));
  EXPECT_EQ(store::QueryMessageById(*db_, first.id)->status, store::SendingStatus::kNotSent);
  // A malformed id counts as none.
  const auto third = messages_->Send("bob", "third");
  // Handled like an empty id: the status goes to the newest row still "sent", which is now the
  // third message.
  dispatch(statusOf("delivered_offline", "not-an-id"));
  EXPECT_EQ(store::QueryMessageById(*db_, third.id)->status, store::SendingStatus::kQueued);
}

TEST_F(DispatcherTest, RetryingSendsTheRowAgainUnderItsOwnId) {
  const auto row = messages_->Send("bob", "again?");
  dispatch(statusOf("not_sent", row.messageId));
  ASSERT_EQ(store::QueryMessageById(*db_, row.id)->status, store::SendingStatus::kNotSent);
  // Row 0 stands for a message that was never stored, so there is nothing to send again.
  EXPECT_FALSE(messages_->Retry("bob", 0));
  ASSERT_TRUE(messages_->Retry("bob", row.id));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].ID, row.messageId) << "a recipient that got it after all shows it once";
  EXPECT_EQ(sent_[1].Body, "again?");
  // A retry puts the row back to "sent", so that the next status finds it waiting like a new
  // message.
  EXPECT_EQ(store::QueryMessageById(*db_, row.id)->status, store::SendingStatus::kSent);
  dispatch(statusOf("delivered", row.messageId));
  EXPECT_EQ(store::QueryMessageById(*db_, row.id)->status, store::SendingStatus::kDelivered);
  // Someone else's row is not the user's to send.
  auto m = envelope("msg", "bob");
  m.Body = "mine";
  dispatch(m);
  const auto history = store::QueryHistoryPage(*db_, "bob", 0, 10);
  ASSERT_EQ(history.size(), 2u);
  // Index 1 is bob's incoming message, the later of the two rows. The retry is refused, and the
  // count below shows that nothing went out either.
  EXPECT_FALSE(messages_->Retry("bob", history[1].id));
  EXPECT_EQ(sent_.size(), 2u);
}

// A kill, or a connection lost under a message, leaves its row "sent" with no status to come:
// the next session shows it "not sent"; a status that comes after all still counts.
TEST_F(DispatcherTest, AtANewSessionMessagesStillSentAreShownNotSent) {
  RecordingLog log;
  conversations_->open("bob", &log, nullptr);
  const auto unanswered = messages_->Send("bob", "lost with the connection");
  const auto queued = messages_->Send("bob", "kept by the server");
  const auto delivered = messages_->Send("bob", "there");
  const auto toCara = messages_->Send("cara", "also lost");
  dispatch(statusOf("delivered_offline", queued.messageId));
  dispatch(statusOf("delivered", delivered.messageId));
  // Someone else's row on this machine is left alone.
  const std::int64_t theirs = store::InsertOwnMessage(*db_, "bob", "other-user", "theirs",
                                                      store::SendingStatus::kSent, 1, "");
  // Drops the changes caused by the two statuses above, so that the comparison below sees only
  // what SessionStarted announces.
  log.deliveries.clear();

  messages_->SessionStarted();
  using S = store::SendingStatus;
  // Only ann's two rows still "sent" change, in whichever chat they are. Queued and delivered rows
  // already had their answer, and the other user's row stays "sent".
  const std::pair<std::int64_t, S> expected[] = {{unanswered.id, S::kNotSent},
                                                 {queued.id, S::kQueued},
                                                 {delivered.id, S::kDelivered},
                                                 {toCara.id, S::kNotSent},
                                                 {theirs, S::kSent}};
  for (const auto& [row, state] : expected) {
    SCOPED_TRACE(row);
    EXPECT_EQ(store::QueryMessageById(*db_, row)->status, state);
  }
  // The open chat shows it at once (the other chat is not open here).
  EXPECT_EQ(log.deliveries,
            (std::vector<std::pair<std::int64_t, S>>{{unanswered.id, S::kNotSent}}));

  // "Not sent" is an assumption made at the start of a session, so a real status may still
  // overrule it. "Delivered" is final, and the next SessionStarted leaves it alone.
  dispatch(statusOf("delivered", unanswered.messageId));
  EXPECT_EQ(store::QueryMessageById(*db_, unanswered.id)->status, S::kDelivered);
  messages_->SessionStarted();
  EXPECT_EQ(store::QueryMessageById(*db_, unanswered.id)->status, S::kDelivered);
}

TEST_F(DispatcherTest, AMessageThatArrivesTwiceIsStoredAndShownOnce) {
  RecordingLog log;
  conversations_->open("bob", &log, nullptr);
  // Collects the row of each event, so the test can count the events and then look up that very
  // row.
  std::vector<std::int64_t> added;
  Subscription watching =
      messages_->messageAdded.subscribe([&](const MessageAdded& e) { added.push_back(e.row.id); });
  auto m = envelope("msg", "bob");
  m.Body = "hello";
  m.ID = std::string(32, 'b');
  // By the Vuruz, by the mesh (opened by its gate), and by the Vuruz again after a late node.
  dispatch(m);
  dispatch(m, InboundContext{nullptr, true, true});
  dispatch(m);
  EXPECT_EQ(store::QueryHistory(*db_, "bob").size(), 1u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"bob: hello"}));
  ASSERT_EQ(added.size(), 1u) << "one event for the one row";
  // The row keeps the id the sender gave, which is what a later copy is recognised by.
  EXPECT_EQ(store::QueryMessageById(*db_, added[0])->messageId, m.ID);
  EXPECT_EQ(sounds_, (std::vector<std::string>{"MessageIncoming.wav"}));
  // Another message, or a peer that sends no ids, is a row each time.
  m.ID = std::string(32, 'c');
  dispatch(m);
  m.ID.clear();
  dispatch(m);
  dispatch(m);
  // One row for the id of 'b', one for 'c' and one for each of the two messages without an id: 1 +
  // 1 + 2 = 4.
  EXPECT_EQ(store::QueryHistory(*db_, "bob").size(), 4u);
  EXPECT_EQ(log.lines.size(), 4u);
}

TEST_F(DispatcherTest, AMessageThatCannotBeStoredIsShownAndSentAllTheSame) {
  RecordingLog log;
  conversations_->open("bob", &log, nullptr);
  // Every write of a message fails (a full disk), reads still work.
  ASSERT_EQ(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON Messages "
                      "BEGIN SELECT RAISE(ABORT, 'no room'); END"),
            "");
  auto m = envelope("msg", "bob");
  m.Body = "still here";
  m.ID = std::string(32, 'e');
  dispatch(m);
  const store::StoredMessage own = messages_->Send("bob", "mine too");
  // An id of 0 says that no row was written. The bubble and the outgoing envelope must not depend
  // on it.
  EXPECT_EQ(own.id, 0);
  EXPECT_TRUE(store::QueryHistory(*db_, "bob").empty());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"bob: still here", "ann: mine too (mine)"}));
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().Body, "mine too");
}

TEST_F(DispatcherTest, AGroupMessageThatArrivesTwiceIsStoredOnce) {
  auto m = envelope("convo_msg", "bob");
  m.ConvoID = "convo_1_ann";
  m.Body = "all";
  m.ID = std::string(32, 'd');
  dispatch(m);
  dispatch(m);
  // Another member's message under the same id is its own.
  m.Sender = "cid";
  dispatch(m);
  // The sender counts along with the id: bob's two copies are one row and cid's is another, which
  // makes 2.
  EXPECT_EQ(store::QueryHistory(*db_, "convo_1_ann").size(), 2u);
  EXPECT_EQ(conversations_->unread("convo_1_ann"), 2);
}

TEST_F(DispatcherTest, AChatMessageFromTheServerIsAcknowledgedOnceItIsStored) {
  // Picks the acknowledgements out of everything sent, checks how they are addressed and empties
  // sent_, so that each case sees only its own.
  auto acks = [this] {
    std::vector<std::string> ids;
    for (const auto& m : sent_) {
      if (m.Type != "msg_ack") continue;
      EXPECT_EQ(m.Sender, "ann");
      EXPECT_EQ(m.Recipient, "") << "for the server only, never relayed or sealed";
      ids.push_back(m.ID);
    }
    sent_.clear();
    return ids;
  };
  auto m = envelope("msg", "bob");
  m.Body = "hello";
  m.ID = std::string(32, 'a');
  auto group = envelope("convo_msg", "bob");
  group.ConvoID = "convo_1_ann";
  group.Body = "all";
  group.ID = std::string(32, 'b');
  auto noId = m;
  noId.ID.clear();
  struct Case {
    const char* what;
    protocol::VuruzMessage m;
    InboundContext from;
    std::vector<std::string> acked;
  };
  // The order matters: the second case repeats the first message, and the mesh copy carries that
  // same id. Only copies that came from the server are acknowledged, and only when they have an id
  // to name.
  const Case cases[] = {
      {"stored", m, {}, {m.ID}},
      // Handed over again (the server lost the first acknowledgement): still stored once, and
      // acknowledged again so the server forgets it this time.
      {"a second time", m, {}, {m.ID}},
      {"over the mesh", m, InboundContext{nullptr, true, true}, {}},
      {"without an id", noId, {}, {}},
      {"in a group", group, {}, {group.ID}},
  };
  for (const auto& c : cases) {
    dispatch(c.m, c.from);
    EXPECT_EQ(acks(), c.acked) << c.what;
  }
  // Four direct messages make two rows: the three with the same id share one, and the one without
  // an id has its own. The group message is stored under its own conversation.
  EXPECT_EQ(store::QueryHistory(*db_, "bob").size(), 2u) << "once with the id, once without";
  // Not in main.db: not acknowledged, so the server hands it over again later.
  db_->Exec("DROP TABLE Messages");
  // A new id, so that this one cannot pass for a message already stored and be acknowledged on
  // that ground.
  m.ID = std::string(32, 'c');
  dispatch(m);
  EXPECT_EQ(acks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::app
