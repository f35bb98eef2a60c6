// Crash consistency: two real clients (velto-testpeer) and a real vuruz exchange bursts of
// messages in rounds drawn from a seeded schedule, and in each round one of the three is ended
// with SIGKILL in the middle of a burst and started again on the same files. After each kill:
// the killed process's SQLite file passes "PRAGMA integrity_check"; every message the client's
// window showed before the kill is in its store afterwards; every message a client sent ends
// "delivered" or "not sent" (none gone, none "sending" for good); a message marked delivered is
// in its recipient's store while both stay up; none is stored twice.
//
//   e2e_crash_test [--rounds N] [--seed S] [--strict-delivery] [gtest flags]
// Default 8 rounds, seed 1; CTest runs 100. --strict-delivery also fails a message marked
// delivered that its recipient never stored because it, or the vuruz, was killed: "delivered"
// means written to the recipient's connection, not stored by the recipient.
// VELTO_CRASH_TRACE=1 prints when each step of a round ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "befriend.hpp"
#include "client_sign_up.hpp"
#include "store/messages.hpp"
#include "testpeer_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

int gRounds = 8;
std::uint64_t gSeed = 1;
bool gStrictDelivery = false;

std::string IntegrityOf(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Read-write, as the restarted process opens it: a read-write open replays the WAL.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return "open: " + error;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string result;
  char* error = nullptr;
  int rc = sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        if (!text.empty()) text += "; ";
        text += values[0] ? values[0] : "";
        return 0;
      },
      &result, &error);
  if (rc != SQLITE_OK) result = std::string("error: ") + (error ? error : "?");
  sqlite3_free(error);
  sqlite3_close(db);
  return result;
}

struct StoredRow {
  std::string author;
  int status = 0;
};

// Text -> every row holding it, of one chat in a client's main.db (read while it runs).
std::multimap<std::string, StoredRow> RowsOf(const TestPeer& peer, const std::string& chat) {
  std::multimap<std::string, StoredRow> rows;
  sqlite3* db = nullptr;
  const auto file = peer.Home() / ".private_velto/main.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT body_xml, author, sending_status FROM Messages WHERE chatname = ?",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      rows.emplace(text(0), StoredRow{text(1), sqlite3_column_int(st, 2)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

constexpr int kSending = int(store::SendingStatus::kSent);
constexpr int kQueued = int(store::SendingStatus::kQueued);
constexpr int kNotSent = int(store::SendingStatus::kNotSent);
constexpr int kDelivered = int(store::SendingStatus::kDelivered);

// What the rounds found, summed.
struct Findings {
  int clientKills = 0, serverKills = 0;
  int integrityFailures = 0;
  int shownThenLost = 0;     // a bubble before the kill, no row after
  int sentThenGone = 0;      // the send was taken (its row written), no row after
  int stuck = 0;             // still "sending" once settled
  int falselyDelivered = 0;  // "delivered" but not in the recipient's store
  int duplicates = 0;        // one message stored twice
  // Marked delivered yet never stored: written to a client killed before it stored it, or to a
  // connection that the vuruz's kill reset.
  int deliveredToKilledClient = 0, deliveredLostWithServer = 0;
  int delivered = 0, notSent = 0, queued = 0, queuedButArrived = 0;
  int loadEnvelopes = 0;  // written to the vuruz's queue around its kills
  void Print(std::uint64_t seed, int rounds) const {
    std::printf(
        "crash rounds: %d (seed %llu), clients killed %d, vuruz killed %d (%d envelopes of load)\n"
        "  integrity failures %d, shown then lost %d, sent then gone %d, stuck sending %d,\n"
        "  delivered but missing %d, stored twice %d; outgoing delivered %d, not sent %d,\n"
        "  queued %d (of which arrived %d);\n"
        "  delivered yet never stored: %d to a client killed before storing them, %d on\n"
        "  connections the vuruz's kill reset\n",
        rounds, static_cast<unsigned long long>(seed), clientKills, serverKills, loadEnvelopes,
        integrityFailures, shownThenLost, sentThenGone, stuck, falselyDelivered, duplicates,
        delivered, notSent, queued, queuedButArrived, deliveredToKilledClient,
        deliveredLostWithServer);
  }
};

class CrashConsistency : public VuruzTest {
 protected:
  std::string url() { return "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws"; }

  std::unique_ptr<TestPeer> NewPeer(const std::string& name) {
    return std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name),
                                      std::map<std::string, std::string>{
                                          {"VELTO_TEST_RECONNECT_MS", "300"},
                                      });
  }

  void SignIn(TestPeer& p) {
    Json r = p.Call({{"cmd", "signin"},
                     {"user", p.Name()},
                     {"password", PasswordOf(p.Name())},
                     {"server", url()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << p.Log();
  }

  // Started (again) on its HOME, signed in, its chat with `other` open as a window would be.
  void Bring(TestPeer& p, const std::string& other) {
    ASSERT_EQ(p.Start(), "");
    SignIn(p);
    p.Call({{"cmd", "open_chat"}, {"name", other}});
  }

  static bool Connected(TestPeer& p) {
    return p.Await([](const Json& s) { return s.value("connected", false); }, "", 20s);
  }
};

// Eight hex digits of n, for message ids.
std::string HexCount(int n) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(n));
  return hex;
}

// The messages of one round from `from` to `to`: "r<round> <from>><to> #<i>".
std::string Text(int round, const std::string& from, const std::string& to, int i) {
  return "r" + std::to_string(round) + " " + from + ">" + to + " #" + std::to_string(i);
}

TEST_F(CrashConsistency, KilledProcessesKeepTheirStoresWholeAndNoMessageGoesSilently) {
  auto alice = NewPeer("alice");
  auto bob = NewPeer("bob");
  ASSERT_EQ(alice->Start(), "");
  ASSERT_EQ(bob->Start(), "");
  for (TestPeer* p : {alice.get(), bob.get()}) {
    RegisterAndVerifyThroughClient(*p, server(), url(), PasswordOf(p->Name()), EmailOf(p->Name()));
    ASSERT_FALSE(HasFatalFailure());
    SignIn(*p);
    ASSERT_TRUE(p->Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }
  Befriend(*alice, *bob);
  ASSERT_FALSE(HasFatalFailure());
  // Load on the vuruz's file when it is killed: carl writes to dave, who is away, so every
  // envelope is a write to the offline queue.
  {
    Client carl = NewUser("carl");
    Client dave = NewUser("dave");
    MakeFriends("carl", *carl, "dave", *dave);
    ASSERT_FALSE(HasFatalFailure());
  }
  alice->Call({{"cmd", "open_chat"}, {"name", "bob"}});
  bob->Call({{"cmd", "open_chat"}, {"name", "alice"}});

  std::mt19937_64 rng(gSeed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Findings found;

  const auto t0 = std::chrono::steady_clock::now();
  auto mark = [&](const char* what) {
    if (std::getenv("VELTO_CRASH_TRACE"))
      std::printf("  %6lld ms %s\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count()),
                  what);
  };
  for (int round = 0; round < gRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(gSeed));
    // One round in five kills the vuruz, the others one of the clients.
    const bool killServer = pick(0, 4) == 0;
    const bool aliceIsVictim = pick(0, 1) == 0;
    TestPeer& victim = aliceIsVictim ? *alice : *bob;
    TestPeer& other = aliceIsVictim ? *bob : *alice;
    const int outgoing = pick(4, 16), incoming = pick(4, 16);
    const int killAfter = pick(0, outgoing);  // the victim's sends before the kill
    const auto killDelay = std::chrono::milliseconds(pick(0, 30));

    std::printf("round %d: kill %s after %d of %d sends (+%lld ms), %d from %s\n", round,
                killServer ? "the vuruz" : victim.Name().c_str(), killAfter, outgoing,
                static_cast<long long>(killDelay.count()), incoming, other.Name().c_str());
    std::fflush(stdout);
    // The other side sends its burst all along, into the kill and past it.
    std::vector<bool> otherTook(incoming, false);
    std::vector<int> pauses(incoming);
    for (int& p : pauses) p = pick(0, 3);
    std::thread otherSends([&] {
      for (int i = 0; i < incoming; ++i) {
        Json r = other.Call({{"cmd", "send_chat"},
                             {"to", victim.Name()},
                             {"text", Text(round, other.Name(), victim.Name(), i)}},
                            5s);
        otherTook[i] = r.value("ok", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauses[i]));
      }
    });
    std::atomic<bool> loadDone{false};
    std::atomic<int> loadSent{0};
    std::thread load;
    if (killServer) {
      Client carl = VuruzTest::SignIn("carl", false);
      load = std::thread([&, carl = std::move(carl)] {
        for (int n = 0; !loadDone && !carl->IsClosed(); ++n) {
          VuruzMessage m = Envelope("msg", "carl", "dave", "load " + std::to_string(n));
          m.ID = std::string(24, '0') + HexCount(round * 100000 + n);
          carl->Send(m);
          ++loadSent;
          std::this_thread::sleep_for(1ms);
        }
      });
      std::this_thread::sleep_for(50ms);
    }
    std::vector<bool> victimTook(outgoing, false);
    for (int i = 0; i < killAfter; ++i) {
      Json r = victim.Call({{"cmd", "send_chat"},
                            {"to", other.Name()},
                            {"text", Text(round, victim.Name(), other.Name(), i)}},
                           5s);
      victimTook[i] = r.value("ok", false);
    }
    std::this_thread::sleep_for(killDelay);

    std::set<std::string> shown;
    if (killServer) {
      ::kill(server().Pid(), SIGKILL);
      ++found.serverKills;
    } else {
      // What the window showed, then the kill straight after.
      const Json before = victim.State(other.Name());
      for (const auto& b : before.value("bubbles", Json::array()))
        shown.insert(b.value("text", ""));
      victim.Kill();
      ++found.clientKills;
    }
    if (killServer) {
      // The rest of the victim's burst while the server is down.
      for (int i = killAfter; i < outgoing; ++i) {
        Json r = victim.Call({{"cmd", "send_chat"},
                              {"to", other.Name()},
                              {"text", Text(round, victim.Name(), other.Name(), i)}},
                             5s);
        victimTook[i] = r.value("ok", false);
      }
    }
    mark("killed");
    loadDone = true;
    if (load.joinable()) load.join();
    found.loadEnvelopes += loadSent;
    otherSends.join();
    mark("other's burst sent");

    // The killed one's file as the kill left it.
    const auto killedFile =
        killServer ? server().Database() : victim.Home() / ".private_velto/main.db";
    const std::string integrity = IntegrityOf(killedFile);
    EXPECT_EQ(integrity, "ok") << killedFile;
    if (integrity != "ok") ++found.integrityFailures;
    mark("checked");

    if (killServer) {
      server().Stop();  // reaps it
      ASSERT_EQ(server().Start(), "");
      ASSERT_TRUE(Connected(*alice)) << alice->Log();
      ASSERT_TRUE(Connected(*bob)) << bob->Log();
    } else {
      Bring(victim, other.Name());
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(Connected(victim));
    }

    mark("back");
    const std::string tag = "r" + std::to_string(round) + " ";
    auto roundRows = [&](TestPeer& p, const std::string& chat) {
      std::multimap<std::string, StoredRow> mine;
      for (auto& [text, row] : RowsOf(p, chat))
        if (text.rfind(tag, 0) == 0) mine.emplace(text, row);
      return mine;
    };
    // Settled: nothing of the round still sending, and what a live recipient was written is
    // stored there (its sender may hear "delivered" a moment before the recipient's row).
    auto settled = [&] {
      for (auto [p, q] : {std::pair{&victim, &other}, std::pair{&other, &victim}}) {
        const auto there = roundRows(*q, p->Name());
        const bool qWasKilled = q == &victim && !killServer;
        for (auto& [text, row] : roundRows(*p, q->Name())) {
          if (row.author != p->Name()) continue;
          if (row.status == kSending) return false;
          if (row.status == kDelivered && !qWasKilled && !there.count(text)) return false;
        }
      }
      return true;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !settled() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);

    mark("settled");
    const auto atVictim = roundRows(victim, other.Name());
    const auto atOther = roundRows(other, victim.Name());
    const auto everything = RowsOf(victim, other.Name());
    for (const auto& text : shown)
      if (!everything.count(text)) {
        ADD_FAILURE() << "shown before the kill, gone after: " << text;
        ++found.shownThenLost;
      }
    // Each side's own messages of the round.
    struct Side {
      TestPeer* from;
      const std::multimap<std::string, StoredRow>* own;
      const std::multimap<std::string, StoredRow>* there;
      const std::vector<bool>* took;
      bool killed;
    };
    for (const Side side : {Side{&victim, &atVictim, &atOther, &victimTook, !killServer},
                            Side{&other, &atOther, &atVictim, &otherTook, false}}) {
      const std::string to = side.from == &victim ? other.Name() : victim.Name();
      for (std::size_t i = 0; i < side.took->size(); ++i) {
        if (!(*side.took)[i]) continue;
        const std::string text = Text(round, side.from->Name(), to, int(i));
        SCOPED_TRACE(text);
        const auto rows = side.own->equal_range(text);
        const auto copies = std::distance(rows.first, rows.second);
        if (copies == 0) {
          ADD_FAILURE() << "taken for sending, then gone";
          ++found.sentThenGone;
          continue;
        }
        if (copies > 1) ++found.duplicates;
        EXPECT_EQ(copies, 1);
        const int status = rows.first->second.status;
        if (status == kDelivered) {
          ++found.delivered;
          if (!side.there->count(text)) {
            // "delivered" says the server wrote it to the recipient's connection. A recipient
            // killed before it stored it, or a connection the server's own kill reset with the
            // frame still in flight, never has it: known, counted, and failed only when strict.
            const bool recipientKilled = side.from != &victim && !killServer;
            if (recipientKilled) ++found.deliveredToKilledClient;
            if (killServer) ++found.deliveredLostWithServer;
            if (gStrictDelivery || (!recipientKilled && !killServer)) {
              ADD_FAILURE() << "marked delivered, not at the recipient";
              ++found.falselyDelivered;
            }
          }
        } else if (status == kNotSent) {
          ++found.notSent;
        } else if (status == kQueued) {
          // The server kept it for a recipient that was away; it hands it over at the next
          // sign-in without telling the sender, so the row says queued although it arrived.
          ++found.queued;
          if (side.there->count(text)) ++found.queuedButArrived;
        } else {
          ADD_FAILURE() << "still sending (" << status << ") after the restart";
          ++found.stuck;
        }
        const auto received = side.there->equal_range(text);
        if (std::distance(received.first, received.second) > 1) {
          ADD_FAILURE() << "stored twice by the recipient";
          ++found.duplicates;
        }
      }
    }
    if (HasFatalFailure()) break;
  }
  found.Print(gSeed, gRounds);
  alice->Stop();
  bob->Stop();
}

}  // namespace
}  // namespace velto::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds") velto::testing::gRounds = std::atoi(argv[++i]);
    if (arg == "--seed") velto::testing::gSeed = std::strtoull(argv[++i], nullptr, 10);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--strict-delivery") velto::testing::gStrictDelivery = true;
  }
  return RUN_ALL_TESTS();
}
