/*
 * Starts, seeds, disturbs and measures the servers of one soak run. Start fills the database
 * before any node runs: a SQLite file for one node, or a PostgreSQL database for several, which a
 * nats-server then joins. After that, nodes can be killed and started again and the services
 * restarted, while Sample adds up CPU and memory. Two per-node CPU lists carry the total across
 * kills, so a node should go down through KillNode before StartNode brings it back. Start reports
 * failure as text, empty for success, but seeding SQLite throws.
 */
#include "soak_servers.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "process_stats.hpp"
#include "server/accounts/password_hasher.hpp"
#include "server/storage/postgres/pg_storage.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"

namespace velto::soak {

namespace fs = std::filesystem;

namespace {

// Each seeding calls this once and gives the one hash to every account, as they all share
// kSoakPassword.
std::string passwordHash() {
  // The test servers hash with the fastest settings; sign-in storms are measured elsewhere.
  server::PasswordHashSettings fast{1, 8192};
  return server::PasswordHasher(fast).Hash(kSoakPassword);
}

}  // namespace

// Keeps a reference to the population, which must outlive this object.
SoakServers::SoakServers(fs::path dir, ServerOptions options, const Population& population)
    : dir_(std::move(dir)), options_(std::move(options)), population_(population) {}

SoakServers::~SoakServers() {
  // Nodes go first, while the bus and database they use still exist.
  nodes_.clear();
  nats_.reset();
  postgres_.reset();
}

void SoakServers::seedSqlite(const fs::path& db) {
  std::string error;
  // Opened for its effect on the file, since the inserts below need the tables in place; the
  // storage object itself is dropped at once.
  if (!server::SqliteStorage::Open(db.string(), error))
    throw std::runtime_error("database: " + error);
  std::string hash = passwordHash();
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) throw std::runtime_error("cannot open the db");
  auto exec = [&](const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string why = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error("seeding: " + why);
    }
  };
  // One transaction for all rows; otherwise SQLite would commit each insert on its own, which is
  // far slower.
  exec("BEGIN");
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO users (name, name_key, email, password_hash, verified, "
                     "created_at) VALUES (?, ?, ?, ?, 1, 0)",
                     -1, &add, nullptr);
  for (const auto& c : population_.Clients()) {
    std::string email = c.name + "@soak.test";
    sqlite3_bind_text(add, 1, c.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, c.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(add) != SQLITE_DONE)
      throw std::runtime_error(std::string("seeding: ") + sqlite3_errmsg(h));
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  sqlite3_stmt* befriend = nullptr;
  // Both ids are looked up by name, so the users must be in already: an absent name would insert
  // no row and raise no error. Each row holds one direction; the other comes when the loop reaches
  // the friend.
  sqlite3_prepare_v2(h,
                     "INSERT INTO friendships (user_id, friend_id) SELECT x.id, y.id FROM users "
                     "x, users y WHERE x.name_key = ? AND y.name_key = ?",
                     -1, &befriend, nullptr);
  for (const auto& c : population_.Clients())
    for (int f : c.friends) {
      sqlite3_bind_text(befriend, 1, c.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(befriend, 2, population_.Clients()[f].name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(befriend) != SQLITE_DONE)
        throw std::runtime_error(std::string("seeding: ") + sqlite3_errmsg(h));
      sqlite3_reset(befriend);
    }
  sqlite3_finalize(befriend);
  exec("COMMIT");
  sqlite3_close(h);
  // Opened after the commit, since a second connection does not see uncommitted accounts.
  auto store = server::SqliteStorage::Open(db.string(), error);
  for (const auto& g : population_.Groups()) {
    std::vector<std::string> members;
    // Starts at 1 because the creator, members[0], is passed on its own: for the group of soak8
    // this collects soak9 to soak11.
    for (std::size_t i = 1; i < g.members.size(); ++i)
      members.push_back(population_.Clients()[g.members[i]].name);
    if (!store->CreateGroup(server::Group{g.id, g.name}, population_.Clients()[g.members[0]].name,
                            members))
      throw std::runtime_error("seeding group " + g.id + " failed");
  }
}

std::string SoakServers::seedPostgres(const std::string& url) {
  std::string error;
  auto db = server::PgStorage::Open(url, 2, error);
  if (!db) return "database: " + error;
  server::Account a;
  a.passwordHash = passwordHash();
  a.verified = true;
  for (const auto& c : population_.Clients()) {
    a.name = c.name;
    a.email = c.name + "@soak.test";
    if (db->CreateAccount(a, 0) != server::CreateAccountResult::Created)
      return "seeding " + c.name + " failed";
  }
  // Both accounts list the friendship, so it is added only from the lower index: soak0 adds soak1,
  // and soak1 skips soak0.
  for (const auto& c : population_.Clients())
    for (int f : c.friends)
      if (f > c.index && !db->AddFriendship(c.name, population_.Clients()[f].name))
        return "seeding a friendship failed";
  for (const auto& g : population_.Groups()) {
    std::vector<std::string> members;
    for (std::size_t i = 1; i < g.members.size(); ++i)
      members.push_back(population_.Clients()[g.members[i]].name);
    if (!db->CreateGroup(server::Group{g.id, g.name}, population_.Clients()[g.members[0]].name,
                         members))
      return "seeding group " + g.id + " failed";
  }
  return {};
}

std::string SoakServers::Start() {
  // 1000 clients give 2200: two connections for each and 200 to spare.
  std::vector<std::string> common = {"--max-connections",
                                     std::to_string(options_.clients * 2 + 200)};
  if (options_.ownAddresses) common.insert(common.end(), {"--listen", "0.0.0.0"});
  common.insert(common.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  if (options_.nodes <= 1) {
    // A single node gets no --db, so it has to find the seeded file by this name in its directory.
    seedSqlite(dir_ / "vuruz.db");
    nodes_.push_back(std::make_unique<testing::VuruzProcess>(dir_, common));
  } else {
    postgres_ = std::make_unique<testing::PostgresServer>();
    if (auto e = postgres_->Start(); !e.empty()) return e;
    nats_ = std::make_unique<testing::NatsServer>();
    // Set before Start. Each node connects to a loopback address of its own, node 2 to the one
    // ending in 22, and the bus must answer on all of them.
    if (options_.ownAddresses) nats_->ListenOn("0.0.0.0");
    if (auto e = nats_->Start(); !e.empty()) return e;
    std::string url = postgres_->CreateDatabase();
    if (url.empty()) return "cannot create the database";
    if (auto e = seedPostgres(url); !e.empty()) return e;
    auto busKey = dir_ / "bus.key";
    std::ofstream(busKey) << "the soak's own bus key, long enough to be taken\n";
    fs::permissions(busKey, fs::perms::owner_read | fs::perms::owner_write);
    for (int i = 0; i < options_.nodes; ++i) {
      // Each node reaches the bus by an address of its own when there are several to choose.
      std::string host = options_.ownAddresses ? NatsAddressOf(i) : "127.0.0.1";
      std::vector<std::string> args = {
          "--db",           url,
          "--nats",         "nats://" + host + ":" + std::to_string(nats_->Port()),
          "--bus-key-file", busKey.string(),
          "--node-id",      "n" + std::to_string(i)};
      args.insert(args.end(), common.begin(), common.end());
      nodes_.push_back(
          std::make_unique<testing::VuruzProcess>(dir_ / ("n" + std::to_string(i)), args));
    }
  }
  // Sized before any node starts, since Sample and KillNode index them by node.
  cpuOfEnded_.assign(nodes_.size(), 0);
  cpuLastSeen_.assign(nodes_.size(), 0);
  for (auto& n : nodes_)
    if (auto e = n->Start(); !e.empty()) return e;
  return {};
}

// The sample comes first because a process's /proc entry goes away with it. Its CPU then moves to
// cpuOfEnded_ and the last reading is zeroed: a node killed at 12 s whose successor has used 3 s
// counts as 15. Left at 12, the old reading would mask the new process and make it 24.
void SoakServers::KillNode(int node) {
  auto& n = *nodes_.at(static_cast<std::size_t>(node));
  Sample();  // its CPU up to now
  if (n.Pid() > 0) kill(n.Pid(), SIGKILL);
  n.Stop();  // reaps it
  cpuOfEnded_[static_cast<std::size_t>(node)] += cpuLastSeen_[static_cast<std::size_t>(node)];
  cpuLastSeen_[static_cast<std::size_t>(node)] = 0;
}

std::string SoakServers::StartNode(int node) {
  return nodes_.at(static_cast<std::size_t>(node))->Start();
}

// The nodes run on with the URL they were given in Start, so the database has to come back at the
// same address.
std::string SoakServers::RestartPostgres() {
  if (!postgres_) return "no PostgreSQL in a one-node run";
  postgres_->Stop();
  return postgres_->Start();
}

std::string SoakServers::RestartNats() {
  if (!nats_) return "no nats-server in a one-node run";
  nats_->Stop();
  return nats_->Start();
}

int SoakServers::NatsPort() const {
  return nats_ ? nats_->Port() : 0;
}

ServerSample SoakServers::Sample() {
  ServerSample s;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    pid_t pid = nodes_[i]->Pid();
    if (pid > 0) {
      // Taking the larger value keeps a lower reading from making the total fall.
      cpuLastSeen_[i] = std::max(cpuLastSeen_[i], bench::ProcessCpuSeconds(pid));
      s.rssKiB += bench::ProcessRssKiB(pid);
    }
    // A stopped node still adds its CPU here, though its memory no longer counts.
    s.cpuSeconds += cpuOfEnded_[i] + cpuLastSeen_[i];
  }
  return s;
}

std::string SoakServers::LogOf(int node) const {
  return nodes_.at(static_cast<std::size_t>(node))->Log();
}

}  // namespace velto::soak
