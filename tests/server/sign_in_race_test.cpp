// A friend request that meets its recipient's sign-in, with the meeting forced: the frame
// handler on a real SQLite store whose calls stop where a test says, sign-in and request on
// threads of their own. Whatever the order, the client's list of requests (a snapshot of
// pending requests replaces it, a live request adds to it) must end up with the request once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/vuruz_message.hpp"
#include "server/config.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/local_router.hpp"
#include "server/relay/task_runner.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"

namespace velto::server {
namespace {

using namespace std::chrono_literals;

class RecordingSession final : public Session {
 public:
  void Send(std::string frame, std::function<void(bool)> written) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
    }
    if (written) written(true);
  }
  void Close(std::uint16_t, std::string) override {}
  void Abort() override {}
  std::string RemoteAddress() const override { return "192.0.2.7"; }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

class CodeMailer final : public Mailer {
 public:
  std::string Send(const Mail& mail) override {
    auto at = mail.text.find("code: ");
    lastCode = at == std::string::npos ? "" : mail.text.substr(at + 6, 6);
    return {};
  }
  std::string lastCode;
};

// A point a store call stops at until the test lets it go; once let go it stops nobody.
class Stop {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return go_; });
  }
  bool Reached(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return reached_; });
  }
  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, go_ = false;
};

// The real store, with stops around the two calls that meet: reading the recipient's pending
// requests at sign-in, and storing a request.
class StoppingStorage final : public Storage {
 public:
  explicit StoppingStorage(Storage& inner) : inner_(inner) {}
  Stop* beforeReadingPending = nullptr;
  Stop* afterReadingPending = nullptr;
  Stop* afterStoringRequest = nullptr;

  std::vector<std::string> PendingRequestsTo(std::string_view to) override {
    if (beforeReadingPending) beforeReadingPending->Wait();
    auto pending = inner_.PendingRequestsTo(to);
    if (afterReadingPending) afterReadingPending->Wait();
    return pending;
  }
  bool AddFriendRequest(std::string_view from, std::string_view to) override {
    bool stored = inner_.AddFriendRequest(from, to);
    if (afterStoringRequest) afterStoringRequest->Wait();
    return stored;
  }

  std::optional<Account> FindAccount(std::string_view n) override { return inner_.FindAccount(n); }
  CreateAccountResult CreateAccount(const Account& a, std::int64_t now) override {
    return inner_.CreateAccount(a, now);
  }
  bool DeleteAccount(std::string_view n) override { return inner_.DeleteAccount(n); }
  bool SetVerificationCode(std::string_view n, const VerificationCode& c) override {
    return inner_.SetVerificationCode(n, c);
  }
  std::optional<VerificationCode> FindVerificationCode(std::string_view n) override {
    return inner_.FindVerificationCode(n);
  }
  bool MarkVerified(std::string_view n) override { return inner_.MarkVerified(n); }
  bool SetPresence(std::string_view n, std::string_view p) override {
    return inner_.SetPresence(n, p);
  }
  bool SetMood(std::string_view n, std::string_view m) override { return inner_.SetMood(n, m); }
  bool SetPublicKey(std::string_view n, const std::vector<std::uint8_t>& k,
                    std::string_view f) override {
    return inner_.SetPublicKey(n, k, f);
  }
  std::vector<std::string> SearchUsers(std::string_view t, std::string_view e,
                                       std::size_t l) override {
    return inner_.SearchUsers(t, e, l);
  }
  bool HasFriendRequest(std::string_view f, std::string_view t) override {
    return inner_.HasFriendRequest(f, t);
  }
  bool DeleteFriendRequest(std::string_view f, std::string_view t) override {
    return inner_.DeleteFriendRequest(f, t);
  }
  bool AreFriends(std::string_view a, std::string_view b) override {
    return inner_.AreFriends(a, b);
  }
  bool AddFriendship(std::string_view a, std::string_view b) override {
    return inner_.AddFriendship(a, b);
  }
  std::vector<std::string> FriendsOf(std::string_view n) override { return inner_.FriendsOf(n); }
  bool CreateGroup(const Group& g, std::string_view c, const std::vector<std::string>& m) override {
    return inner_.CreateGroup(g, c, m);
  }
  std::optional<Group> FindGroup(std::string_view id) override { return inner_.FindGroup(id); }
  std::vector<std::string> GroupMembers(std::string_view id) override {
    return inner_.GroupMembers(id);
  }
  std::vector<Group> GroupsOf(std::string_view n) override { return inner_.GroupsOf(n); }
  std::size_t CountGroupsOf(std::string_view n) override { return inner_.CountGroupsOf(n); }
  std::vector<Queued> Enqueue(const std::vector<QueueEntry>& e, const QueueLimits& l) override {
    return inner_.Enqueue(e, l);
  }
  std::vector<QueuedFrame> QueuedFor(std::string_view n, std::int64_t a, std::size_t l) override {
    return inner_.QueuedFor(n, a, l);
  }
  bool DeleteQueued(std::int64_t id) override { return inner_.DeleteQueued(id); }

 private:
  Storage& inner_;
};

std::string frame(const std::string& type, const std::string& sender, const std::string& body,
                  const std::string& extra = "") {
  return "{\"type\":\"" + type + "\",\"sender\":\"" + sender + "\",\"body\":\"" + body + "\"" +
         extra + "}";
}

class SignInMeetsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sqlite_ = SqliteStorage::Open(":memory:", error);
    ASSERT_TRUE(sqlite_) << error;
    storage_ = std::make_unique<StoppingStorage>(*sqlite_);
    config_.passwordHash.opsLimit = 1;
    config_.passwordHash.memLimit = 8192;
    config_.limits.messagesPerSecond = 0;
    hub_ =
        std::make_unique<Hub>(config_, HubServices{*storage_, runner_, runner_, mailer_, router_});
    for (const char* name : {"ann", "bob", "cid"}) {
      auto c = attach();
      const std::string n = name;
      hub_->OnFrame(c, frame("register", n, "password1", ",\"email\":\"" + n + "@b.c\""), [] {});
      hub_->OnFrame(c, frame("verify_email", n, mailer_.lastCode), [] {});
    }
    ann_ = signIn("ann");
    // A request already waiting: bob's sign-in brings a snapshot of pending requests.
    auto cid = signIn("cid");
    hub_->OnFrame(cid, R"({"type":"friend_request","recipient":"bob"})", [] {});
  }
  void TearDown() override {
    for (auto& c : clients_) hub_->OnClosed(c);
  }

  Client attach(std::shared_ptr<RecordingSession>* session = nullptr) {
    auto s = std::make_shared<RecordingSession>();
    if (session) *session = s;
    clients_.push_back(hub_->Attach(s));
    return clients_.back();
  }
  Client signIn(const std::string& name) {
    auto c = attach();
    hub_->OnFrame(c, frame("auth", name, "password1"), [] {});
    return c;
  }

  // bob signs in on one thread while ann asks him on another; `meet` runs between, on this
  // thread, once bob's sign-in has reached `arrived`, and lets both go on. What bob's client
  // would list, sorted.
  using Meeting = std::function<void(std::future<void>& signedIn, std::future<void>& asked)>;
  std::vector<std::string> Meet(Stop& arrived, const Meeting& meet) {
    std::shared_ptr<RecordingSession> bobSession;
    Client bob = attach(&bobSession);
    auto signedIn = std::async(
        std::launch::async, [&] { hub_->OnFrame(bob, frame("auth", "bob", "password1"), [] {}); });
    EXPECT_TRUE(arrived.Reached(5s));
    auto asked = std::async(std::launch::async, [&] {
      hub_->OnFrame(ann_, R"({"type":"friend_request","recipient":"bob"})", [] {});
    });
    meet(signedIn, asked);
    signedIn.wait();
    asked.wait();

    std::vector<std::string> shown;
    for (const auto& f : bobSession->Frames()) {
      auto m = protocol::DecodeJson(f).message;
      if (!m) continue;
      if (m->Type == "pending_requests") shown = m->Results.value_or(std::vector<std::string>{});
      if (m->Type == "friend_request") shown.push_back(m->Sender);
    }
    std::sort(shown.begin(), shown.end());
    return shown;
  }

  ServerConfig config_;
  std::unique_ptr<SqliteStorage> sqlite_;
  std::unique_ptr<StoppingStorage> storage_;
  InlineRunner runner_;
  CodeMailer mailer_;
  LocalRouter router_;
  std::unique_ptr<Hub> hub_;
  std::vector<Client> clients_;
  Client ann_;
};

// How long a request that the server holds back is given to go through anyway.
constexpr auto kHeldBack = 300ms;

TEST_F(SignInMeetsRequest, ARequestSentWhileTheSnapshotIsOnItsWayIsNotWipedByIt) {
  // The snapshot is read without the request; the request is stored and sent before the
  // snapshot is: it must not end up replaced by the older list.
  Stop read;
  storage_->afterReadingPending = &read;
  auto shown = Meet(read, [&](std::future<void>&, std::future<void>& asked) {
    asked.wait_for(kHeldBack);
    read.Go();
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"ann", "cid"}));
}

TEST_F(SignInMeetsRequest, ARequestStoredBeforeTheSnapshotIsNotSentAgainAfterIt) {
  // The request is stored before the snapshot is read (so the snapshot has it), and is sent on
  // its own after the snapshot: it must not be listed twice.
  Stop reading, stored;
  storage_->beforeReadingPending = &reading;
  storage_->afterStoringRequest = &stored;
  auto shown = Meet(reading, [&](std::future<void>& signedIn, std::future<void>&) {
    stored.Reached(kHeldBack);
    reading.Go();
    // The sign-in goes on to its end before the request is sent.
    signedIn.wait();
    stored.Go();
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"ann", "cid"}));
}

}  // namespace
}  // namespace velto::server
