// The pieces relaying rests on: which fields a relayed envelope keeps, the relay cache, the
// worker pool's lanes and bounds, and what the mail settings let through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/accounts/smtp_mailer.hpp"
#include "server/relay/relay_cache.hpp"
#include "server/relay/relay_fields.hpp"
#include "server/relay/task_runner.hpp"

namespace velto::server {
namespace {

protocol::VuruzMessage everything(const std::string& type) {
  protocol::VuruzMessage m;
  m.Type = type;
  m.Sender = "ann";
  m.Recipient = "BOB";
  m.Body = "body";
  m.Status = "Online";
  m.SDP = "sdp";
  m.Candidate = "cand";
  m.Error = "err";
  m.Email = "e@x";
  m.ConvoID = "convo_1_ann";
  m.PublicKey.assign(32, 7);
  m.KeyFingerprint = "0123456789abcdef";
  m.Turn = protocol::TurnConfig{"turn:x", "u", "p"};
  return m;
}

TEST(ServerRelayFields, EachTypeKeepsOnlyItsOwnFields) {
  struct Case {
    std::string type;
    std::string body, sdp, candidate, status;
    bool key;
  };
  const Case cases[] = {
      {"msg", "body", "", "", "", false},  // never a key or status forged into a message
      {"typing", "", "", "", "", false},
      {"call_offer", "", "sdp", "", "", false},
      {"call_answer", "", "sdp", "", "", false},
      {"call_restart", "", "sdp", "", "", false},
      {"ice_candidate", "", "", "cand", "", false},
      {"call_end", "", "", "", "", false},
      {"key_request", "", "", "", "", false},
      {"presence", "", "", "", "Online", true},
      {"mesh_card", "body", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto out = RelayedCopy(everything(c.type), "bob");
    EXPECT_EQ(out.Type, c.type);
    EXPECT_EQ(out.Sender, "ann") << c.type;
    EXPECT_EQ(out.Recipient, "bob") << c.type;
    EXPECT_EQ(out.Body, c.body) << c.type;
    EXPECT_EQ(out.SDP, c.sdp) << c.type;
    EXPECT_EQ(out.Candidate, c.candidate) << c.type;
    EXPECT_EQ(out.Status, c.status) << c.type;
    EXPECT_EQ(!out.PublicKey.empty(), c.key) << c.type;
    EXPECT_EQ(!out.KeyFingerprint.empty(), c.key) << c.type;
    EXPECT_TRUE(out.Error.empty() && out.Email.empty() && out.ConvoID.empty() && !out.Turn)
        << c.type;
  }
}

TEST(ServerRelayCache, APutStartedBeforeAChangeDoesNotUndoIt) {
  RelayCache cache;
  EXPECT_FALSE(cache.Friends("ann"));
  auto stale = cache.FriendsTicket("ann");
  // A friendship is made while the old list is still being read from storage.
  cache.AddFriend("ann", "bob", "Bob");
  cache.PutFriends("ann", {}, stale);
  EXPECT_FALSE(cache.Friends("ann")) << "the older rows were not cached";
  cache.PutFriends("ann", {{"bob", "Bob"}}, cache.FriendsTicket("ann"));
  cache.AddFriend("ann", "cy", "Cy");
  auto friends = cache.Friends("ann");
  ASSERT_TRUE(friends);
  EXPECT_EQ(friends->size(), 2u);
  EXPECT_EQ(friends->at("cy"), "Cy");
  cache.ForgetFriends("ann");
  EXPECT_FALSE(cache.Friends("ann"));
}

TEST(ServerWorkerPool, TasksOfOneLaneRunInOrder) {
  WorkerPool pool(4, 100000);
  std::mutex mu;
  std::vector<int> seen[3];
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(pool.Run(
        [&, i] {
          std::lock_guard lock(mu);
          seen[i % 3].push_back(i);
        },
        0, static_cast<std::size_t>(i % 3)));
  }
  pool.Stop();
  for (int lane = 0; lane < 3; ++lane) {
    ASSERT_EQ(seen[lane].size(), 1000u);
    EXPECT_TRUE(std::is_sorted(seen[lane].begin(), seen[lane].end())) << lane;
  }
}

TEST(ServerWorkerPool, TheQueueIsBoundedInBytesButTakesOneTaskOfAnySize) {
  WorkerPool pool(1, 1000, 1000);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the only thread so that what follows stays queued.
  ASSERT_TRUE(pool.Run([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Run([&] { ++ran; }, 600));
  EXPECT_FALSE(pool.Run([&] { ++ran; }, 600)) << "over the byte bound";
  EXPECT_TRUE(pool.Run([&] { ++ran; }, 300));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.Stop();
  EXPECT_EQ(ran.load(), 2);
  WorkerPool idle(1, 10, 100);
  EXPECT_TRUE(idle.Run([] {}, 5000)) << "an empty queue takes a task bigger than the bound";
}

TEST(ServerSmtpSettings, CredentialsStayOutOfTheLogAndTlsIsRequiredOffThisMachine) {
  struct Case {
    std::string url, logged;
    bool tls;
  };
  const Case cases[] = {
      {"smtp://mail.example.org:587", "smtp://mail.example.org:587", true},
      {"smtp://user:secret@mail.example.org:587/x", "smtp://mail.example.org:587/x", true},
      {"smtps://u:p@mail.example.org", "smtps://mail.example.org", true},
      {"smtp://localhost:25", "smtp://localhost:25", false},
      {"smtp://u:p@127.0.0.1:2525", "smtp://127.0.0.1:2525", false},
      {"smtp://[::1]:25", "smtp://[::1]:25", false},
      {"smtp://localhost.example.org", "smtp://localhost.example.org", true},
      {"smtp://127.0.0.1@evil.example.org", "smtp://evil.example.org", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmtpUrlForLog(c.url), c.logged) << c.url;
    EXPECT_EQ(SmtpRequiresTls(c.url), c.tls) << c.url;
  }
}

}  // namespace
}  // namespace velto::server
