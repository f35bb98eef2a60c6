// Insert and query rates of main.db on a real file: received messages one statement each (as
// the dispatcher stores them), and the history, paged-history and recent-chats queries over a
// filled table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"

namespace {

using velto::store::Database;

// Each benchmark builds its own instance before its timing loop, so setup and filling stay out of
// the measured time and no rows carry over between runs.
struct BenchDb {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;

  BenchDb() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string must be mutable, and it holds
    // the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = Database::Open((dir / "main.db").string());
    if (!opened.db) std::abort();
    db = std::move(opened.db);
    velto::store::CreateSchema(*db);
  }
  ~BenchDb() {
    // The database is released before its directory is deleted, so the files are not removed from
    // under an open connection.
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // rows messages spread over chats chats; chat0 gets every chats-th row.
  void fill(int rows, int chats) {
    // One transaction covers the whole fill; otherwise each insert would commit separately and
    // setup on a real file would be far slower.
    db->Exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
      // chats must not be zero, because it is the divisor here.
      std::string chat = "chat" + std::to_string(i % chats);
      velto::store::InsertMessage(*db, chat, chat, "message body number " + std::to_string(i),
                                  1700000000 + i);
    }
    db->Exec("COMMIT");
  }
};

void BM_InsertReceivedMessage(benchmark::State& state) {
  BenchDb b;
  int i = 0;
  for (auto _ : state) {
    // No transaction is opened around the loop, unlike in fill, so the cost of storing each
    // message on its own is included.
    velto::store::InsertMessage(*b.db, "bob", "bob", "hello there", 1700000000 + i++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertReceivedMessage)->Unit(benchmark::kMicrosecond);

// As the dispatcher stores a message that carries its sender's id: once per chat, author and id.
std::string idNumber(int i) {
  std::string digits = std::to_string(i);
  return std::string(32 - digits.size(), '0') + digits;
}

void BM_InsertReceivedMessageWithId(benchmark::State& state) {
  BenchDb b;
  int i = 0;
  for (auto _ : state) {
    velto::store::InsertReceivedMessage(*b.db, "bob", "bob", "hello there", idNumber(i),
                                        1700000000 + i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertReceivedMessageWithId)->Unit(benchmark::kMicrosecond);

// The same message again (mesh and server both delivered it): found and not stored.
void BM_InsertDuplicateMessage(benchmark::State& state) {
  BenchDb b;
  b.fill(10000, 1);
  velto::store::InsertReceivedMessage(*b.db, "chat0", "chat0", "twice", idNumber(1), 1700000000);
  for (auto _ : state) {
    auto id = velto::store::InsertReceivedMessage(*b.db, "chat0", "chat0", "twice", idNumber(1),
                                                  1700000000);
    if (id == 0) id = velto::store::MessageWithId(*b.db, "chat0", "chat0", idNumber(1));
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertDuplicateMessage)->Unit(benchmark::kMicrosecond);

void BM_HistoryQuery(benchmark::State& state) {
  BenchDb b;
  b.fill(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    auto rows = velto::store::QueryHistory(*b.db, "chat0");
    // Keeps the compiler from discarding the otherwise unused result.
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryQuery)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HistoryPage(benchmark::State& state) {
  BenchDb b;
  const int rows = static_cast<int>(state.range(0));
  b.fill(rows, 1);
  for (auto _ : state) {
    auto page = velto::store::QueryHistoryPage(*b.db, "chat0", rows / 2, 50);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The page a conversation opens with: its newest rows, among other chats' rows.
void BM_NewestPage(benchmark::State& state) {
  BenchDb b;
  // Doubling offsets the split over two chats: for 10000, 20000 rows are inserted alternately and
  // chat0 holds 10000.
  b.fill(static_cast<int>(state.range(0)) * 2, 2);
  for (auto _ : state) {
    auto page = velto::store::QueryHistoryPage(*b.db, "chat0", 0, 50);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RecentChats(benchmark::State& state) {
  BenchDb b;
  // Spread over 200 chats, 10000 rows give 50 per chat and 100000 give 500.
  b.fill(static_cast<int>(state.range(0)), 200);
  for (auto _ : state) {
    auto chats = velto::store::QueryRecentChats(*b.db);
    benchmark::DoNotOptimize(chats);
  }
}
BENCHMARK(BM_RecentChats)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
