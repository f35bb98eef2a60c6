// What a node accepts from the bus: only what another holder of the bus key sealed, for this
// subject, recently, unaltered.
#include "server/cluster/bus_seal.hpp"

#include "server/cluster/bus_replay_filter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "vuruz_process.hpp"

namespace velto::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "a secret that all the nodes share, long enough";

BusSeal SealOf(const char* secret, const char* node) {
  std::string error;
  auto seal = BusSeal::FromSecret(secret, node, error);
  EXPECT_TRUE(seal) << error;
  return *seal;
}

TEST(ServerBusSeal, OnlyWhatANodeSealedForThisSubjectOpens) {
  BusSeal n0 = SealOf(kSecret, "n0");
  BusSeal n1 = SealOf(kSecret, "n1");
  BusSeal stranger = SealOf("another secret that is long enough as well", "n0");
  auto now = std::chrono::system_clock::now();
  const std::string sealed = n0.Seal("vuruz.user.61.n0", "vuruz.reply.n0.x.1", "d\nframe", now);

  auto opened = n1.Open("vuruz.user.61.n0", "vuruz.reply.n0.x.1", sealed, now + 1s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->node, "n0");
  EXPECT_EQ(opened->body, "d\nframe");

  std::string altered = sealed;
  altered.back() = 'X';
  std::string otherNode = sealed;
  otherNode.replace(3, 2, "n2");
  struct Case {
    const char* what;
    std::string subject, reply, data;
    std::chrono::system_clock::time_point at;
  } refused[] = {
      {"bare body", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", "d\nframe", now},
      {"another key", "vuruz.user.61.n0", "vuruz.reply.n0.x.1",
       stranger.Seal("vuruz.user.61.n0", "vuruz.reply.n0.x.1", "d\nframe", now), now},
      {"altered body", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", altered, now},
      {"claims another node", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", otherNode, now},
      {"moved to another user", "vuruz.user.62.n0", "vuruz.reply.n0.x.1", sealed, now},
      {"another reply subject", "vuruz.user.61.n0", "vuruz.reply.n9.x.1", sealed, now},
      {"reply dropped", "vuruz.user.61.n0", "", sealed, now},
      {"stale", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", sealed, now + 31s},
      {"from the future", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", sealed, now - 31s},
      {"empty", "vuruz.user.61.n0", "", "", now},
      {"no line feed", "vuruz.user.61.n0", "", std::string(1000, 'v'), now},
      {"short MAC", "vuruz.user.61.n0", "", "v1 n0 1 abcd\nx", now},
      {"other version", "vuruz.user.61.n0", "vuruz.reply.n0.x.1", "v2" + sealed.substr(2), now},
  };
  for (const auto& c : refused) EXPECT_FALSE(n1.Open(c.subject, c.reply, c.data, c.at)) << c.what;
}

TEST(ServerBusSeal, TheSecretMustBeLongAndItsFileTheOwnersAlone) {
  std::string error;
  EXPECT_FALSE(BusSeal::FromSecret("   short secret   ", "n0", error));
  EXPECT_NE(error.find("at least 32"), std::string::npos);

  auto dir = testing::MakeTempDir("bus-seal");
  auto file = dir / "bus.key";
  std::ofstream(file) << kSecret << "\n";
  namespace fs = std::filesystem;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(BusSeal::FromFile(file.string(), "n0", error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto fromFile = BusSeal::FromFile(file.string(), "n0", error);
  ASSERT_TRUE(fromFile) << error;
  // The trailing line feed is not part of the secret.
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(SealOf(kSecret, "n1").Open("s.n0", "", fromFile->Seal("s.n0", "", "b", now), now));
  EXPECT_FALSE(BusSeal::FromFile((dir / "missing").string(), "n0", error));
  fs::remove_all(dir);
}

TEST(ServerBusReplayFilter, EachMessageOncePerWindowInBoundedMemory) {
  BusReplayFilter filter(30s);
  auto id = [](unsigned n) {
    BusReplayFilter::Id out{};
    std::memcpy(out.data(), &n, sizeof n);
    return out;
  };
  const std::int64_t t = 1'000'000'000;
  EXPECT_TRUE(filter.FirstSight("n0", t, id(1), t));
  EXPECT_FALSE(filter.FirstSight("n0", t, id(1), t + 29'000)) << "replayed within the window";
  EXPECT_TRUE(filter.FirstSight("n1", t, id(1), t)) << "another node's message";
  EXPECT_TRUE(filter.FirstSight("n0", t, id(2), t)) << "another message of the same moment";

  // Past the cap the oldest are forgotten, and whatever was sent up to their time is refused, so
  // a forgotten message cannot come back either.
  for (unsigned i = 0; i <= BusReplayFilter::kMaxPerNode; ++i)
    ASSERT_TRUE(filter.FirstSight("n2", t + i / 1000, id(i), t + 1000)) << i;
  EXPECT_FALSE(filter.FirstSight("n2", t, id(0), t + 1000)) << "forgotten, still refused";
  EXPECT_FALSE(filter.FirstSight("n2", t, id(0xfffffff0), t + 1000)) << "older than what was kept";
  EXPECT_TRUE(filter.FirstSight("n2", t + 70, id(0xfffffff1), t + 1000));
}

}  // namespace
}  // namespace velto::server
