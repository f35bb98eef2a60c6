// The server under attack and under failure, black box: a real vuruz over loopback, driven by
// the test client and by a raw socket client that misbehaves. Each scenario sends something a
// well-behaved client never would and checks what must still hold: the victim stays connected,
// what was confirmed arrives exactly once, the server stays responsive and cheap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "raw_ws_client.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t countOf(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string authFrame(const std::string& name, const std::string& password) {
  return "{\"type\":\"auth\",\"sender\":\"" + name + "\",\"body\":\"" + password + "\"}";
}

bool isNotSent(const VuruzMessage& m) {
  return m.Type == "msg_status" && m.Body == "not_sent";
}
bool isOffline(const VuruzMessage& m) {
  return m.Type == "friend_status" && m.Status == "Offline";
}
bool isDeliveredOffline(const VuruzMessage& m) {
  return m.Type == "msg_status" && m.Body == "delivered_offline";
}

class FaultTest : public VuruzTest {
 protected:
  // Two friends, both signed in.
  void Friends(Client& ann, Client& bob) {
    ann = NewUser("ann");
    bob = NewUser("bob");
    MakeFriends("ann", *ann, "bob", *bob);
  }
  // Friends, with bob gone again.
  Client FriendOfAnAbsentBob() {
    auto ann = NewUser("ann");
    {
      auto bob = NewUser("bob");
      MakeFriends("ann", *ann, "bob", *bob);
    }
    // Once ann has heard it, every later "Offline" is news.
    EXPECT_TRUE(ann->Expect(isOffline));
    ann->ClearInbox();
    return ann;
  }
  // A real sign-in is still answered promptly.
  void ExpectPromptSignIn(const std::string& name) {
    auto start = Clock::now();
    auto c = Connect();
    auto r = Auth(*c, name, PasswordOf(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  std::vector<std::string> Bodies(WsTestClient& c, std::chrono::milliseconds quiet = 500ms) {
    std::vector<std::string> out;
    while (auto m = c.Expect("msg", quiet)) out.push_back(m->Body);
    return out;
  }
};

// --- Relaying ---------------------------------------------------------------------------------

class ServerFaultRelay : public FaultTest {
  std::vector<std::string> ExtraArgs() const override { return {"--rate", "0"}; }
};

TEST_F(ServerFaultRelay, AFrameThatGrowsPastTheClientsLimitIsRefusedAndTheRecipientStays) {
  Client ann, bob;
  Friends(ann, bob);
  // 200 KiB of '<' is under the server's read limit as sent, and about 1.2 MB once escaped.
  ann->SendRaw("{\"type\":\"msg\",\"recipient\":\"bob\",\"body\":\"" +
               std::string(200 * 1024, '<') + "\"}");
  auto refused = ann->Expect(isNotSent);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Sender, "bob");
  EXPECT_NE(refused->Error.find("too large"), std::string::npos) << refused->Error;
  ann->Send(Envelope("msg", "ann", "bob", "after"));
  EXPECT_EQ(Bodies(*bob), std::vector<std::string>{"after"}) << "exactly once, and connected";
  EXPECT_FALSE(bob->IsClosed());
}

TEST_F(ServerFaultRelay, ARelayedMessageCarriesOnlyTheFieldsOfItsType) {
  Client ann, bob;
  Friends(ann, bob);
  VuruzMessage forged = Envelope("msg", "ann", "bob", "hello");
  const auto& mallory = KeyOf("mallory").Public;
  forged.PublicKey.assign(mallory.begin(), mallory.end());
  forged.KeyFingerprint = e2ee::Fingerprint(mallory);
  forged.Status = "Online";
  forged.SDP = "v=0";
  forged.ConvoID = "convo_1_ann";
  forged.Turn = protocol::TurnConfig{"turn:evil", "u", "p"};
  ann->Send(forged);
  auto got = bob->Expect("msg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "hello");
  EXPECT_TRUE(got->PublicKey.empty());
  EXPECT_TRUE(got->KeyFingerprint.empty());
  EXPECT_TRUE(got->Status.empty());
  EXPECT_TRUE(got->SDP.empty());
  EXPECT_TRUE(got->ConvoID.empty());
  EXPECT_FALSE(got->Turn);
}

TEST_F(ServerFaultRelay, AHugeMemberListIsRefusedBeforeAnyLookupAndTheServerStaysResponsive) {
  auto ann = NewUser("ann");
  std::string members;
  for (int i = 0; i < 20000; ++i) {
    members += i ? ",\"m" : "\"m";
    members += std::to_string(i);
    members += '"';
  }
  ann->SendRaw(
      "{\"type\":\"convo_create\",\"convo_id\":\"convo_1_ann\",\"convo_name\":\"G\","
      "\"members\":[" +
      members + "]}");
  ann->Send(Envelope("search", "ann", "", "ann"));
  auto start = Clock::now();
  ASSERT_TRUE(ann->Expect("search_results", 2s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(server().WaitForLog("refused a group from ann: too many members", 2s));
}

TEST_F(ServerFaultRelay, NonFriendsGetTheSameAnswersWhetherTheUserIsOnlineOrNot) {
  CreateAccount("bob");
  auto carol = NewUser("carol");
  // What carol hears back for each envelope, with bob offline and then online.
  auto probe = [&](const std::string& type) {
    carol->ClearInbox();
    VuruzMessage m = Envelope(type, "carol", "bob", "hi");
    if (type == "call_offer") m.SDP = "v=0";
    carol->Send(m);
    std::vector<std::string> heard;
    while (auto r = carol->Next(400ms)) heard.push_back(r->Type + ":" + r->Body + ":" + r->Error);
    return heard;
  };
  const std::vector<std::string> types = {"msg", "typing", "call_offer", "key_request"};
  std::map<std::string, std::vector<std::string>> offline;
  for (const auto& t : types) offline[t] = probe(t);
  auto bob = SignIn("bob");
  ASSERT_TRUE(bob->Expect("msg")) << "the message sent while away";
  bob->ClearInbox();
  for (const auto& t : types) EXPECT_EQ(probe(t), offline[t]) << t;
  // Only the message itself reaches bob; typing and call signalling from strangers do not.
  std::vector<std::string> seen;
  while (auto m = bob->Next(300ms)) seen.push_back(m->Type);
  EXPECT_EQ(seen, std::vector<std::string>{"msg"});
}

// --- The offline queue and lost connections ---------------------------------------------------

class ServerFaultQueue : public FaultTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--rate", "0", "--max-send-queue-bytes", "262144"};
  }
};

TEST_F(ServerFaultQueue, AQueueBiggerThanTheSendBufferIsHandedOverWithoutDroppingTheUser) {
  auto ann = FriendOfAnAbsentBob();
  const int n = 40;
  std::string filler(100 * 1024, 'q');
  for (int i = 0; i < n; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i) + filler));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(ann->Expect(isDeliveredOffline)) << i;
  // 4 MB queued against a 256 KiB send buffer: handed over one frame at a time.
  auto bob = SignIn("bob", false);
  auto bodies = Bodies(*bob, 2s);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(bodies[i], std::to_string(i) + filler) << i;
  EXPECT_FALSE(bob->IsClosed());
  EXPECT_FALSE(server().Logged("dropped 127.0.0.1"));
  // Each left the store once written: nothing comes again.
  bob->Close();
  ASSERT_TRUE(server().WaitForLog("[Vuruz] bob signed out", 5s));
  auto again = SignIn("bob", false);
  EXPECT_TRUE(Bodies(*again, 300ms).empty());
}

TEST_F(ServerFaultQueue, MessagesCaughtByAKickArriveOnTheNewConnectionExactlyOnce) {
  Client ann, bob;
  Friends(ann, bob);
  const int n = 300;
  std::thread flood([&] {
    for (int i = 0; i < n; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i)));
  });
  auto second = SignIn("bob", false);  // kicks the first connection mid-flood
  flood.join();
  ASSERT_TRUE(bob->WaitClosed());
  auto before = Bodies(*bob, 100ms);
  auto after = Bodies(*second, 1s);
  std::multiset<int> all;
  for (const auto& b : before) all.insert(std::stoi(b));
  for (const auto& b : after) all.insert(std::stoi(b));
  std::multiset<int> expected;
  for (int i = 0; i < n; ++i) expected.insert(i);
  EXPECT_EQ(all, expected) << before.size() << " on the kicked connection, " << after.size()
                           << " on the new one";
}

TEST_F(ServerFaultQueue, WhatASlowReaderCouldNotTakeIsQueuedAndConfirmed) {
  auto ann = FriendOfAnAbsentBob();
  // bob signs in and then stops reading, with a tiny receive buffer.
  RawWsClient stalled;
  ASSERT_TRUE(stalled.Connect(server().Port(), "127.0.0.1", 4096));
  ASSERT_TRUE(stalled.SendText(authFrame("bob", PasswordOf("bob"))));
  ASSERT_TRUE(stalled.ReadTextContaining("auth_result", 5s));
  // More than the kernel buffers on the way hold, so that the server's own queue fills, and
  // less than the offline queue holds (8 MiB, 1000 envelopes), so that none is dropped from it.
  std::string filler(8 * 1024, 's');
  const int n = 700;
  for (int i = 0; i < n; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i) + filler));
  ASSERT_TRUE(server().WaitForLog("bytes waiting to be written", 10s));
  int confirmed = 0;
  while (ann->Expect(isDeliveredOffline, 1s)) ++confirmed;
  EXPECT_GT(confirmed, 0);
  stalled.Close();
  ASSERT_TRUE(server().WaitForLog("[Vuruz] bob signed out", 5s));
  auto bob = SignIn("bob", false);
  auto bodies = Bodies(*bob, 1s);
  // Every confirmed message arrives, once; what reached the stalled socket was never confirmed.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(confirmed));
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), bodies.size());
  EXPECT_TRUE(std::is_sorted(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) {
    return std::stoi(a) < std::stoi(b);
  }));
}

class ServerFaultIdle : public FaultTest {
  std::vector<std::string> ExtraArgs() const override { return {"--idle-timeout", "1"}; }
};

TEST_F(ServerFaultIdle, ALinkThatStopsAnsweringIsDroppedAndFriendsSeeOffline) {
  auto ann = FriendOfAnAbsentBob();
  // A client that signs in and then never answers a ping: a peer gone without a FIN looks so.
  RawWsClient silent;
  ASSERT_TRUE(silent.Connect(server().Port()));
  ASSERT_TRUE(silent.SendText(authFrame("bob", PasswordOf("bob"))));
  ASSERT_TRUE(server().WaitForLog("[Auth] bob signed in", 5s));
  ASSERT_TRUE(ann->Expect(isOffline, 5s));
  EXPECT_TRUE(server().Logged("[Vuruz] bob signed out"));
  // A message now is queued and confirmed, not written into the dead link.
  ann->Send(Envelope("msg", "ann", "bob", "later"));
  EXPECT_TRUE(ann->Expect(isDeliveredOffline));
  auto bob = SignIn("bob", false);
  EXPECT_EQ(Bodies(*bob), std::vector<std::string>{"later"});
}

class ServerFaultDurability : public FaultTest {};

TEST_F(ServerFaultDurability, KillNineRightAfterMsgStatusLosesNothingItConfirmed) {
  auto ann = FriendOfAnAbsentBob();
  for (int i = 0; i < 20; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i)));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ann->Expect(isDeliveredOffline)) << i;
  ASSERT_EQ(kill(server().Pid(), SIGKILL), 0);
  server().Stop();
  ASSERT_EQ(server().Start(), "");
  auto bob = SignIn("bob", false);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(Bodies(*bob), expected);
}

// --- Slots and CPU before sign-in -------------------------------------------------------------

class ServerFaultSlots : public FaultTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--auth-timeout", "1", "--max-unauthenticated-per-address", "8"};
  }
};

TEST_F(ServerFaultSlots, AConnectionThatNeverSignsInIsClosedAfterTheDeadline) {
  RawWsClient idle;
  ASSERT_TRUE(idle.Connect(server().Port(), "127.0.0.2"));
  auto start = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(4s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(server().WaitForLog("closed 127.0.0.2: no sign-in within 1 s", 1s));
}

TEST_F(ServerFaultSlots, OneAddressCannotHoldTheSlotsOfEveryoneElse) {
  CreateAccount("ann");
  std::vector<std::unique_ptr<RawWsClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawWsClient>());
    ASSERT_TRUE(held.back()->Connect(server().Port(), "127.0.0.3")) << i;
  }
  RawWsClient extra;
  EXPECT_FALSE(extra.Connect(server().Port(), "127.0.0.3")) << "over the per-address cap";
  ExpectPromptSignIn("ann");
}

TEST_F(ServerFaultSlots, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
  CreateAccount("ann");
  pid_t pid = server().Pid();
  std::size_t open = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++open;
  // Only the soft limit: it can be raised back without privileges.
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
  rlimit tight{open + 4, before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<RawWsClient>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::make_unique<RawWsClient>());
    flood.back()->Open(server().Port(), "127.0.0.4");
  }
  ASSERT_TRUE(server().WaitForLog("accept failed", 3s));
  double cpu0 = cpuSeconds(pid);
  std::this_thread::sleep_for(1500ms);
  double used = cpuSeconds(pid) - cpu0;
  EXPECT_LT(used, 0.5) << "CPU seconds in 1.5 s while out of descriptors";
  EXPECT_EQ(countOf(server().Log(), "accept failed"), 1u) << "one line, not one per attempt";
  flood.clear();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  ExpectPromptSignIn("ann");
}

TEST_F(ServerFaultSlots, AFloodOfJunkBeforeSignInCostsLittleAndSignInsGoOn) {
  CreateAccount("ann");
  std::vector<std::unique_ptr<RawWsClient>> attackers;
  for (int i = 0; i < 6; ++i) {
    attackers.push_back(std::make_unique<RawWsClient>());
    ASSERT_TRUE(attackers.back()->Connect(server().Port(), "127.0.0.5"));
  }
  std::string junk =
      "{\"type\":\"msg\",\"recipient\":\"ann\",\"body\":\"" + std::string(512, 'j') + "\"}";
  // As fast as the sockets take it, for most of a second (the deadline closes them after one).
  double cpu0 = cpuSeconds(server().Pid());
  auto start = Clock::now();
  std::size_t sent = 0;
  while (Clock::now() - start < 700ms)
    for (auto& a : attackers) sent += a->SendText(junk) ? 1 : 0;
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT((cpuSeconds(server().Pid()) - cpu0) / wall, 1.0)
      << "cores used while " << sent << " frames came in";
  ExpectPromptSignIn("ann");
  // One line each for the first ignored envelope and for the drop, however long the flood.
  EXPECT_EQ(countOf(server().Log(), "before sign-in"), 2 * attackers.size());
  for (auto& a : attackers) EXPECT_TRUE(a->WaitClosed(1s)) << "a flood is not read on";
}

// --- Expensive requests -----------------------------------------------------------------------

class ServerFaultExpensive : public FaultTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--register-per-address", "3", "--register-per-email", "2",
            "--verify-per-address",   "2"};
  }

 protected:
  std::string RegisterFrom(const std::string& address, const std::string& name,
                           const std::string& email) {
    RawWsClient c;
    if (!c.Connect(server().Port(), address)) return "no connection";
    c.SendText("{\"type\":\"register\",\"sender\":\"" + name + "\",\"body\":\"" + PasswordOf(name) +
               "\",\"email\":\"" + email + "\"}");
    auto r = c.ReadTextContaining("register_result", 5s);
    if (!r) return "no answer";
    auto d = protocol::DecodeJson(*r);
    return d.message->Status == "error" ? d.message->Error : d.message->Status;
  }
  std::string VerifyFrom(const std::string& address, const std::string& name,
                         const std::string& email) {
    auto code = server().CodeFor(email);
    if (!code) return "no code";
    RawWsClient c;
    if (!c.Connect(server().Port(), address)) return "no connection";
    c.SendText("{\"type\":\"verify_email\",\"sender\":\"" + name + "\",\"body\":\"" + *code +
               "\"}");
    auto r = c.ReadTextContaining("register_result", 5s);
    if (!r) return "no answer";
    return protocol::DecodeJson(*r).message->Error;
  }
};

TEST_F(ServerFaultExpensive, RegistrationIsThrottledPerAddressAndPerEmail) {
  struct Case {
    std::string address, name, email, answer;
  };
  const std::string kTooMany = "too many attempts, try again later";
  const Case cases[] = {
      {"127.0.0.6", "ann1", "ann1@example.test", "pending_verification"},
      {"127.0.0.6", "ann2", "ann2@example.test", "pending_verification"},
      {"127.0.0.6", "ann3", "ann3@example.test", "pending_verification"},
      {"127.0.0.6", "ann4", "ann4@example.test", kTooMany},  // the address's fourth try
      {"127.0.0.7", "bob1", "shared@example.test", "pending_verification"},
      {"127.0.0.8", "bob2", "SHARED@example.test", "pending_verification"},
      {"127.0.0.9", "bob3", "shared@example.test", kTooMany},  // the address's third try
      {"127.0.0.10", "ann1", "x@example.test", "Username already taken"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegisterFrom(c.address, c.name, c.email), c.answer) << c.name << " " << c.address;
}

TEST_F(ServerFaultExpensive, OneAddressVerifiesABoundedNumberOfAccounts) {
  for (const char* n : {"vic1", "vic2", "vic3"})
    ASSERT_EQ(RegisterFrom("127.0.0.11", n, std::string(n) + "@example.test"),
              "pending_verification");
  EXPECT_EQ(VerifyFrom("127.0.0.11", "vic1", "vic1@example.test"), "");
  EXPECT_EQ(VerifyFrom("127.0.0.11", "vic2", "vic2@example.test"), "");
  EXPECT_EQ(VerifyFrom("127.0.0.11", "vic3", "vic3@example.test"),
            "too many accounts verified from this address, try again later");
  EXPECT_EQ(VerifyFrom("127.0.0.12", "vic3", "vic3@example.test"), "") << "another address may";
}

// --- Over the rate ----------------------------------------------------------------------------

class ServerFaultRate : public FaultTest {
  std::vector<std::string> ExtraArgs() const override { return {"--rate", "20", "--burst", "40"}; }
};

TEST_F(ServerFaultRate, EveryMessageOverTheRateIsRefusedAloudNoneSilently) {
  Client ann, bob;
  Friends(ann, bob);
  std::this_thread::sleep_for(2s);  // a full bucket
  const int n = 150;
  for (int i = 0; i < n; ++i) ann->Send(Envelope("msg", "ann", "bob", std::to_string(i)));
  auto bodies = Bodies(*bob);
  int refused = 0;
  while (auto m = ann->Expect(isNotSent, 500ms)) {
    EXPECT_NE(m->Error.find("rate limit of 20 envelopes a second"), std::string::npos) << m->Error;
    EXPECT_EQ(m->Sender, "bob");
    ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(bodies.size() + static_cast<std::size_t>(refused), static_cast<std::size_t>(n))
      << "each message either arrived or was refused to its sender";
}

TEST_F(ServerFaultRate, BinaryFramesCountAgainstTheRateAndAreLoggedOnce) {
  RawWsClient raw;
  ASSERT_TRUE(raw.Connect(server().Port()));
  // Past the burst before signing in, the connection goes; what it sent after is not read.
  for (int i = 0; i < 100; ++i) raw.SendBinary("binary");
  raw.SendText("{\"type\":\"pstn_call\",\"body\":\"1\"}");
  EXPECT_TRUE(server().WaitForLog("dropped 127.0.0.1: too many frames before sign-in", 2s));
  EXPECT_TRUE(raw.WaitClosed(2s));
  EXPECT_EQ(countOf(server().Log(), "binary frame"), 1u) << "one line per connection";
}

// --- WebSocket framing -----------------------------------------------------------------------

class ServerFaultFraming : public FaultTest {};

// The close code of the close frame the server sent, or -1 when none came.
int closeCodeFrom(RawWsClient& raw) {
  while (auto f = raw.Read(2s)) {
    if (f->opcode != 8) continue;
    if (f->payload.size() < 2) return 0;
    return (static_cast<unsigned char>(f->payload[0]) << 8) |
           static_cast<unsigned char>(f->payload[1]);
  }
  return -1;
}

TEST_F(ServerFaultFraming, AMessageInFragmentsWithAPingBetweenIsTakenWhole) {
  CreateAccount("ann");
  RawWsClient raw;
  ASSERT_TRUE(raw.Connect(server().Port()));
  std::string auth = authFrame("ann", PasswordOf("ann"));
  ASSERT_TRUE(raw.SendFrame(1, auth.substr(0, 10), false));
  ASSERT_TRUE(raw.SendFrame(9, "are you there"));
  ASSERT_TRUE(raw.SendFrame(0, auth.substr(10, 7), false));
  ASSERT_TRUE(raw.SendFrame(0, auth.substr(17)));
  auto pong = raw.Read(2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  auto result = raw.ReadTextContaining("auth_result", 2s);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("\"ok\""), std::string::npos) << *result;
}

TEST_F(ServerFaultFraming, AFrameNoClientMaySendClosesWithTheProtocolsCode) {
  const std::string textWithReservedBit = std::string("\xc1\x80", 2) + std::string(4, '\0');
  struct Case {
    const char* what;
    std::function<bool(RawWsClient&)> send;
    int code;
  } cases[] = {
      {"an unmasked frame", [](RawWsClient& r) { return r.SendFrame(1, "{}", true, false); }, 1002},
      {"a reserved bit", [&](RawWsClient& r) { return r.SendRaw(textWithReservedBit); }, 1002},
      {"an unknown opcode", [](RawWsClient& r) { return r.SendFrame(3, "x"); }, 1002},
      {"a continuation without a message", [](RawWsClient& r) { return r.SendFrame(0, "x"); },
       1002},
      {"a new message inside a message",
       [](RawWsClient& r) { return r.SendFrame(1, "{", false) && r.SendFrame(1, "}"); }, 1002},
      {"a ping over 125 bytes",
       [](RawWsClient& r) { return r.SendFrame(9, std::string(126, 'p')); }, 1002},
      {"text that is not UTF-8", [](RawWsClient& r) { return r.SendText("\"\xc3\x28\""); }, 1007},
      {"a message too big in fragments",
       [](RawWsClient& r) {
         std::string part(200 * 1024, 'x');
         return r.SendFrame(1, part, false) && r.SendFrame(0, part, false) &&
                r.SendFrame(0, part, false) && r.SendFrame(0, part, false) &&
                r.SendFrame(0, part, false) && r.SendFrame(0, part, false);
       },
       1009},
  };
  CreateAccount("ann");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawWsClient raw;
    ASSERT_TRUE(raw.Connect(server().Port()));
    c.send(raw);
    EXPECT_EQ(closeCodeFrom(raw), c.code);
    EXPECT_TRUE(raw.WaitClosed(2s));
  }
  ExpectPromptSignIn("ann");
}

TEST_F(ServerFaultFraming, TheClientsCloseIsAnsweredWithItsCodeAndTheConnectionEnds) {
  RawWsClient raw;
  ASSERT_TRUE(raw.Connect(server().Port()));
  ASSERT_TRUE(raw.SendFrame(8, std::string("\x03\xe8", 2) + "bye"));
  EXPECT_EQ(closeCodeFrom(raw), 1000);
  EXPECT_TRUE(raw.WaitClosed(2s));
}

// --- Stored data and mail ---------------------------------------------------------------------

class ServerFaultFiles : public FaultTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--smtp-url", "smtp://user:hunter2@127.0.0.1:9"};
  }
};

TEST_F(ServerFaultFiles, TheDatabaseIsOwnerOnlyAndTheMailUrlIsLoggedWithoutItsPassword) {
  EXPECT_TRUE(server().WaitForLog("[Mail] sending through smtp://127.0.0.1:9", 2s));
  EXPECT_FALSE(server().Logged("hunter2"));
  std::filesystem::path wal = server().Database().string() + "-wal";
  for (const auto& path : {server().Database(), wal}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " is open to others";
  }
}

}  // namespace
}  // namespace velto::testing
