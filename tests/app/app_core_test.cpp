// The application object's own rules: the idle presence loop, presence codes, the candidate
// addresses and reconnection delays, and the stored settings read at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/velto_app.hpp"
#include "core/friend_info.hpp"
#include "core/idle_presence.hpp"
#include "media/audio/sound_cues.hpp"
#include "poll.hpp"
#include "store/contacts.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using Clock = PresenceState::Clock;

// Idle time is made by backdating the last touch and passing the clock to step, so the test never
// waits. With a limit of 300s, 301s of idleness announces "Away" and exactly 300s announces
// nothing.
TEST(IdlePresence, AnnouncesAwayOnlyWhileOnlineAndIdleLongerThanTheLimit) {
  struct Case {
    const char* status;
    std::chrono::seconds idle;
    const char* expected;  // nullptr: nothing announced
  };
  const Case cases[] = {
      {"Online", 301s, "Away"}, {"Online", 300s, nullptr},  // exactly the limit: neither
      {"Online", 10s, nullptr}, {"", 1000s, nullptr},       // no presence chosen yet
      {"Away", 1000s, nullptr}, {"Do Not Disturb", 1000s, nullptr},
  };
  for (const Case& c : cases) {
    // A new state for each case: an announced absence is remembered and would silence the cases
    // after it.
    PresenceState state;
    state.setStatus(c.status);
    Clock::time_point now = Clock::now();
    state.touch(now - c.idle);
    auto announced = state.step(now, 300s);
    if (c.expected == nullptr) {
      EXPECT_FALSE(announced) << c.status << " " << c.idle.count();
    } else {
      EXPECT_EQ(announced.value_or("<none>"), c.expected) << c.status;
    }
  }
}

// Follows one absence from start to end: 400s idle gives "Away" once, a renewed "Online" status
// leaves the state away, and the touch at now makes the step one second later announce "Online".
TEST(IdlePresence, ComesBackOnlineOnlyAfterFreshActivity) {
  PresenceState state;
  state.setStatus("Online");
  Clock::time_point now = Clock::now();
  state.touch(now - 400s);
  ASSERT_EQ(state.step(now, 300s).value_or(""), "Away");
  EXPECT_FALSE(state.step(now, 300s));  // announced once
  state.setStatus("Online");            // choosing Online again does not reset the loop
  EXPECT_TRUE(state.isAway());
  EXPECT_FALSE(state.step(now, 300s));
  state.touch(now);
  EXPECT_EQ(state.step(now + 1s, 300s).value_or(""), "Online");
  EXPECT_FALSE(state.isAway());
}

TEST(IdlePresence, LoopAnnouncesThroughItsCallback) {
  PresenceState state;
  state.setStatus("Online");
  // Ten seconds of idleness is beyond both durations given to the loop below, so the announcement
  // is due from the start.
  state.touch(Clock::now() - 10s);
  std::mutex mu;
  // Both the list and its mutex are declared outside the block, so they outlive the loop whose
  // callback writes to them.
  std::vector<std::string> said;
  {
    IdlePresenceLoop loop(
        state,
        [&](const std::string& p) {
          std::lock_guard<std::mutex> lock(mu);
          said.push_back(p);
        },
        5ms, 1s);
    // The wait takes the same mutex as the callback, because the two may run on different threads.
    testing::PollUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !said.empty();
    });
  }
  // The loop went out of scope with the block above, so the list is read here without the lock.
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), "Away");
}

// The mapping is exact and case-sensitive, and it is not a round trip for every text: "Invisible"
// becomes 0, which reads back as "Offline". Unknown texts also become 0, and codes outside 1 to 3,
// negative ones included, read as "Offline".
TEST(PresenceCodes, MapBothWays) {
  const std::pair<const char*, std::int64_t> toCode[] = {
      {"Online", 1},  {"Away", 2}, {"Do Not Disturb", 3}, {"Invisible", 0},
      {"Offline", 0}, {"DND", 0},  {"online", 0},         {"", 0}};
  for (auto [text, code] : toCode) EXPECT_EQ(PresenceCode(text), code) << text;
  const std::pair<std::int64_t, const char*> toText[] = {{1, "Online"},         {2, "Away"},
                                                         {3, "Do Not Disturb"}, {0, "Offline"},
                                                         {4, "Offline"},        {-1, "Offline"}};
  for (auto [code, text] : toText) EXPECT_EQ(PresenceText(code), text) << code;
}

TEST(ServerLink, CandidateAddresses) {
  Infrastructure infra;
  // The default order is the gateway, the local address, then the second hosted endpoint. A
  // remembered address moves to the front and is dropped from its later place: remembering lo
  // gives lo, gw, second, still three entries, while an unknown address makes four.
  const std::string gw = infra.Gateway, lo = "ws://localhost:8080/ws",
                    second = kSecondHostedEndpoint;
  struct Case {
    std::string remembered;
    std::vector<std::string> expected;
  };
  // The user's own choice always comes first, a local server included, so a hosted gateway
  // never sees the password meant for it; each address is dialled once.
  const Case cases[] = {
      {"", {gw, lo, second}},
      {"ws://localhost:8080/cable", {"ws://localhost:8080/cable", gw, lo, second}},
      {"ws://127.0.0.1:41234/ws", {"ws://127.0.0.1:41234/ws", gw, lo, second}},
      {lo, {lo, gw, second}},
      {gw, {gw, lo, second}},
      {second, {second, gw, lo}},
      {"wss://eu.velto.chat/cable", {"wss://eu.velto.chat/cable", gw, lo, second}},
      {"ws://10.1.2.3:9000/ws", {"ws://10.1.2.3:9000/ws", gw, lo, second}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CandidateAddresses(c.remembered, infra), c.expected) << c.remembered;
}

TEST(ServerLink, HostedEndpointsComeFromTheSettings) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // database.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velto-endpoints-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto db = store::Database::Open((dir / "main.db").string()).db;
    ASSERT_TRUE(db);
    store::CreateSchema(*db);
    Infrastructure infra;
    std::string second = kSecondHostedEndpoint;
    // Both targets hold their defaults before the call, so this shows that absent settings
    // overwrite nothing.
    ApplyEndpointSettings(*db, infra, second);  // nothing stored: today's defaults
    EXPECT_EQ(infra.Gateway, Infrastructure{}.Gateway);
    EXPECT_EQ(second, kSecondHostedEndpoint);
    store::WriteSetting(*db, store::setting::kEndpointGateway, "wss://chat.example.org/ws");
    store::WriteSetting(*db, store::setting::kEndpointSecondGateway, "");
    store::WriteSetting(*db, store::setting::kEndpointApi, "https://api.example.org");
    ApplyEndpointSettings(*db, infra, second);
    EXPECT_EQ(infra.Gateway, "wss://chat.example.org/ws");
    EXPECT_EQ(infra.API, "https://api.example.org");
    EXPECT_EQ(second, kSecondHostedEndpoint) << "an empty setting keeps the default";
    // No login endpoint was stored, so this field must come through the second call untouched.
    EXPECT_EQ(infra.Login, Infrastructure{}.Login);
  }
  // Comes after the inner block, which has released the database handle by then.
  std::filesystem::remove_all(dir);
}

TEST(ServerLink, ReconnectionDelaysGrow) {
  // The delay is 2^k seconds up to the sixth attempt, and 2^k + 30 from the seventh: 64 for k = 6,
  // then 128 + 30 = 158 for k = 7 and 1024 + 30 = 1054 for k = 10. Attempts count from 1, hence
  // the index k - 1.
  const int expected[] = {2, 4, 8, 16, 32, 64, 158, 286, 542, 1054};
  for (int k = 1; k <= 10; ++k)
    EXPECT_EQ(ReconnectDelay(k), std::chrono::seconds(expected[k - 1])) << k;
}

// Gives each test a whole application on a data directory of its own, without a tray icon and
// without signing in.
class StoredSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velto-app-" + std::to_string(::getpid()));
    AppOptions options;
    options.dataDir = dir_.string();
    options.withTray = false;
    app_ = NewVeltoApp(options);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    // The application goes first, since its database lies in the directory that is removed next.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<VeltoApp> app_;
};

TEST_F(StoredSettings, OnlyTheExactValuesSwitch) {
  struct Case {
    const char* sounds;
    bool soundOn;
    const char* compact;
    bool compactOn;
  };
  // The two settings lean opposite ways: sounds stay on unless the text is exactly "0", and
  // compact mode stays off unless it is exactly "1". Near misses such as "00", "11" or "true"
  // leave the default.
  const Case cases[] = {{"0", false, "1", true},
                        {"false", true, "true", false},
                        {"00", true, "11", false},
                        {"", true, "", false},
                        {"1", true, "0", false}};
  for (const Case& c : cases) {
    // Both flags return to their defaults before each case, so a value switched by the previous
    // case cannot pass for the result of this one.
    app_->Sounds->SoundEnabled = true;
    app_->Main.compactMode = false;
    store::WriteSetting(app_->session().db(), store::setting::kNotifySounds, c.sounds);
    store::WriteSetting(app_->session().db(), store::setting::kCompactMode, c.compact);
    ApplyStoredSettings(*app_);
    EXPECT_EQ(app_->Sounds->SoundEnabled.load(), c.soundOn) << c.sounds;
    EXPECT_EQ(app_->Main.compactMode, c.compactOn) << c.compact;
  }
}

TEST_F(StoredSettings, SignInResultRestoresTheAccountsFriends) {
  app_->setUsername("ann");
  store::InsertContact(app_->session().db(), "bob");
  store::InsertContact(app_->session().db(), "eve");  // no longer a friend on the server
  // Fills the list in memory from the two rows just inserted, so both the table and the list start
  // with bob and eve.
  app_->session().contacts().loadFriends();
  struct Case {
    const char* what;
    // Absent and empty differ: nullopt means the server sent no list, while an empty vector says
    // that the account has no friends.
    std::optional<std::vector<std::string>> results;
    std::vector<std::string> contacts;
  };
  // The cases build on each other in one database: the first must leave bob and eve, the second
  // replaces eve with cara and dave, and the third removes all three.
  const Case cases[] = {
      {"a server that sends no list changes nothing", std::nullopt, {"bob", "eve"}},
      {"the server's list",
       std::vector<std::string>{"bob", "cara", "dave"},
       {"bob", "cara", "dave"}},
      {"an empty list: no friends left", std::vector<std::string>{}, {}},
  };
  for (const Case& c : cases) {
    protocol::VuruzMessage ok;
    ok.Type = "auth_result";
    ok.Status = "ok";
    ok.Sender = "ann";
    ok.Results = c.results;
    app_->HandleIncomingMessage(ok);
    std::vector<std::string> names;
    for (const auto& row : store::QueryFriendList(app_->session().db()).rows)
      names.push_back(row.name);
    // Sorted because the order of the rows is not what is tested; the expected names are written
    // in alphabetical order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.contacts) << c.what;
    std::vector<std::string> listed;
    // The echo entry belongs to the list in memory but not to the expected contacts, so it is left
    // out of the comparison.
    for (const auto& f : app_->session().contacts().friends())
      if (f.Username != EchoEntry().Username) listed.push_back(f.Username);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.contacts) << c.what << ": the list in memory follows";
  }
}

TEST_F(StoredSettings, AvatarOnlyWhenStored) {
  // The first call runs with no avatar stored and must leave the path empty; the second picks up
  // the value written in between.
  ApplyStoredSettings(*app_);
  EXPECT_EQ(app_->AvatarPath, "");
  store::WriteSetting(app_->session().db(), store::setting::kAvatar, "/home/me/me.png");
  ApplyStoredSettings(*app_);
  EXPECT_EQ(app_->AvatarPath, "/home/me/me.png");
}

}  // namespace
}  // namespace velto::app
