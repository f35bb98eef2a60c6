// Files and video between two real clients (velto-testpeer processes) in a call over real
// WebRTC, signalled through a real vuruz: a 5 MB file arrives intact with its record and note,
// hostile or repeated names are stored safely, a cut-off transfer leaves no file, and the
// caller's test camera reaches the callee at no more than ten frames a second.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <random>

#include "client_sign_up.hpp"
#include "testpeer_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

std::string sha256Of(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The raw messages of one file as any peer could send them.
Json rawFile(const std::string& name, const std::string& content, bool end) {
  Json messages = Json::array();
  messages.push_back(base64("HDR" + Json{{"name", name}, {"size", content.size()}}.dump() + "\n"));
  for (std::size_t at = 0; at < content.size(); at += 16384)
    messages.push_back(base64("D" + content.substr(at, 16384)));
  if (end) messages.push_back(base64("END"));
  return messages;
}

const Json* finalTransfer(const Json& state, const std::string& direction, std::size_t index) {
  if (!state.contains("transfers")) return nullptr;
  std::size_t seen = 0;
  for (const auto& t : state["transfers"])
    if (t["direction"] == direction &&
        (t["state"] == "finished" || t["state"] == "failed" || t["state"] == "cancelled") &&
        seen++ == index)
      return &t;
  return nullptr;
}

bool has(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}

class FilesEndToEnd : public VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    ASSERT_GE(sodium_init(), 0);
  }
  void TearDown() override {
    peers_.clear();
    VuruzTest::TearDown();
  }
  std::string url() { return "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws"; }

  TestPeer& peer(const std::string& name) {
    auto& p = peers_[name];
    if (!p) {
      p = std::make_unique<TestPeer>(
          name, server().Dir() / ("home-" + name),
          std::map<std::string, std::string>{
              {"VELTO_TEST_RECONNECT_MS", "300"},
              {"VELTO_TEST_CAMERA", "videotestsrc is-live=true pattern=ball"}});
      EXPECT_EQ(p->Start(), "");
    }
    return *p;
  }

  // Registers and verifies, installs the window, call and file modules as the client's entry
  // point does, and signs in through the sign-in window (calls ring only with a main window).
  void signUp(TestPeer& p) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(), PasswordOf(name), EmailOf(name));
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* module : {"install_windows", "install_calls", "install_files"})
      ASSERT_TRUE(p.Call({{"cmd", module}}).value("ok", false)) << module;
    Json r = p.Call(
        {{"cmd", "ui_signin"}, {"user", name}, {"password", PasswordOf(name)}, {"server", url()}},
        40s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << p.Log();
    ASSERT_TRUE(p.Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }

  // alice and bob are friends with keys pinned; then (callBetweenFriends) in a call alice
  // placed and bob answered, with the data channel open on both sides.
  void friends() {
    TestPeer& a = peer("alice");
    TestPeer& b = peer("bob");
    signUp(a);
    signUp(b);
    a.Call({{"cmd", "friend_request"}, {"to", "bob"}});
    ASSERT_TRUE(
        b.Await([](const Json& s) { return has(s.value("pending", Json::array()), "alice"); }));
    b.Call({{"cmd", "answer"}, {"from", "alice"}, {"accept", true}});
    ASSERT_TRUE(
        a.Await([](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, "bob"));
    ASSERT_TRUE(
        b.Await([](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, "alice"));
  }

  void callBetweenFriends() {
    friends();
    if (HasFatalFailure()) return;
    TestPeer& a = peer("alice");
    TestPeer& b = peer("bob");
    b.Call({{"cmd", "open_chat"}, {"name", "alice"}});
    a.Call({{"cmd", "ui_call"}, {"peer", "bob"}});
    ASSERT_TRUE(b.Await([](const Json& s) { return has(s.value("ringing", Json()), "alice"); }))
        << b.Log();
    ASSERT_TRUE(b.Call({{"cmd", "ui_answer_call"}, {"from", "alice"}}).value("ok", false));
    ASSERT_TRUE(channelsOpen());
  }

  bool channelsOpen() {
    TestPeer& a = peer("alice");
    TestPeer& b = peer("bob");
    auto open = [](const std::string& other) {
      return [other](const Json& s) {
        return s.contains("channels") && s["channels"].value(other, false);
      };
    };
    return a.Await(open("bob"), "", 20s) && b.Await(open("alice"), "", 20s);
  }

  std::filesystem::path downloadsOf(const std::string& name) {
    return peer(name).Home() / "Downloads";
  }

  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

TEST_F(FilesEndToEnd, FilesAndVideoDuringACall) {
  callBetweenFriends();
  if (HasFatalFailure()) return;
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");

  // A 5 MB file from the conversation's file action arrives intact.
  std::mt19937_64 rng(5);
  std::string content(5 * 1024 * 1024 + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const auto source = alice.Home() / "holiday.bin";
  std::ofstream(source, std::ios::binary) << content;
  Json sent = alice.Call({{"cmd", "send_file"}, {"peer", "bob"}, {"path", source.string()}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  Json st = bob.WaitState([](const Json& s) { return finalTransfer(s, "in", 0) != nullptr; },
                          "alice", 30s);
  const Json* got = finalTransfer(st, "in", 0);
  ASSERT_TRUE(got) << bob.Log();
  ASSERT_EQ((*got)["state"], "finished") << got->dump();
  EXPECT_EQ(sha256Of(readFile(downloadsOf("bob") / "holiday.bin")), sha256Of(content));
  // The sender's conversation shows it too.
  EXPECT_TRUE(alice.Await([](const Json& s) {
    const Json* t = finalTransfer(s, "out", 0);
    return t && (*t)["state"] == "finished";
  }));
  // The note in the history and the record in the store.
  ASSERT_TRUE(bob.Await(
      [](const Json& s) {
        for (const auto& h : s.value("history", Json::array()))
          if (h["text"] == "[File Received: holiday.bin]") return true;
        return false;
      },
      "alice"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((bob.Home() / ".private_velto/main.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT type, status, partner_handle, filename, filesize, "
                                 "bytestransferred FROM Transfers",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "alice");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), "holiday.bin");
    EXPECT_EQ(sqlite3_column_int64(stmt, 4), static_cast<sqlite3_int64>(content.size()));
    EXPECT_EQ(sqlite3_column_int64(stmt, 5), static_cast<sqlite3_int64>(content.size()));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // A name that would escape Downloads, and one that would overwrite, are stored safely.
  for (const char* name : {"../../escape.txt", "holiday.bin"}) {
    Json raw = alice.Call(
        {{"cmd", "send_raw"}, {"peer", "bob"}, {"messages", rawFile(name, "peer data", true)}});
    ASSERT_TRUE(raw.value("ok", false)) << raw.dump();
  }
  st = bob.WaitState([](const Json& s) { return finalTransfer(s, "in", 2) != nullptr; });
  ASSERT_TRUE(finalTransfer(st, "in", 2)) << st.dump();
  EXPECT_EQ(readFile(downloadsOf("bob") / "escape.txt"), "peer data");
  EXPECT_EQ(readFile(downloadsOf("bob") / "holiday (1).bin"), "peer data");
  EXPECT_EQ(sha256Of(readFile(downloadsOf("bob") / "holiday.bin")), sha256Of(content));
  EXPECT_FALSE(std::filesystem::exists(bob.Home() / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(bob.Home().parent_path() / "escape.txt"));

  // The call is a voice call until the caller presses Start Video; then the camera (a test
  // pattern) reaches bob at no more than ten frames a second.
  EXPECT_EQ(bob.State().value("video_frames", Json::object()).value("alice", 0), 0);
  ASSERT_TRUE(alice.Call({{"cmd", "ui_video"}, {"peer", "bob"}}).value("ok", false));
  const auto framesNow = [&] {
    return bob.State().value("video_frames", Json::object()).value("alice", 0);
  };
  ASSERT_TRUE(bob.Await([](const Json& s) {
    return s.value("video_frames", Json::object()).value("alice", 0) > 0;
  })) << alice.Log();
  const int before = framesNow();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const int after = framesNow();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(after - before, 8);
  EXPECT_LE((after - before) / seconds, 11.0);

  // A file announced as 10 bytes that streams a megabyte fails at once, one that ends short of
  // its size fails at its end, and one announced negative is refused: no file from any of them.
  Json liar = rawFile("liar.bin", std::string(1 << 20, 'x'), true);
  liar[0] = base64("HDR{\"name\":\"liar.bin\",\"size\":10}\n");
  Json shortFile = rawFile("short.bin", "abc", true);
  shortFile[0] = base64("HDR{\"name\":\"short.bin\",\"size\":10}\n");
  Json negative = rawFile("negative.bin", "abc", true);
  negative[0] = base64("HDR{\"name\":\"negative.bin\",\"size\":-5}\n");
  for (const Json& messages : {liar, shortFile, negative}) {
    Json raw = alice.Call({{"cmd", "send_raw"}, {"peer", "bob"}, {"messages", messages}}, 30s);
    ASSERT_TRUE(raw.value("ok", false)) << raw.dump();
  }
  st = bob.WaitState([](const Json& s) { return finalTransfer(s, "in", 5) != nullptr; });
  const std::string reasons[] = {"more data arrived than the 10 B announced",
                                 "the transfer ended after 3 B of the 10 B announced",
                                 "the announced size (-5 bytes) is not valid"};
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    const Json* t = finalTransfer(st, "in", 3 + i);
    ASSERT_TRUE(t) << bob.Log();
    EXPECT_EQ((*t)["state"], "failed") << t->dump();
    EXPECT_EQ((*t)["error"], reasons[i]) << t->dump();
  }

  // A transfer cut off before its end leaves no file and says so.
  Json cut = alice.Call({{"cmd", "send_raw"},
                         {"peer", "bob"},
                         {"messages", rawFile("cut.bin", std::string(40000, 'x'), false)},
                         {"close", true}});
  ASSERT_TRUE(cut.value("ok", false)) << cut.dump();
  st = bob.WaitState([](const Json& s) { return finalTransfer(s, "in", 6) != nullptr; });
  const Json* cutOff = finalTransfer(st, "in", 6);
  ASSERT_TRUE(cutOff) << bob.Log();
  EXPECT_EQ((*cutOff)["state"], "failed");
  for (const auto& [name, size] : st["downloads"].items())
    EXPECT_TRUE(name == "holiday.bin" || name == "holiday (1).bin" || name == "escape.txt") << name;
}

TEST_F(FilesEndToEnd, FileWithoutACallOpensADataSessionWithoutRinging) {
  friends();
  if (HasFatalFailure()) return;
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");
  const auto source = alice.Home() / "notes.txt";
  std::ofstream(source) << "no call needed";
  Json sent = alice.Call({{"cmd", "send_file"}, {"peer", "bob"}, {"path", source.string()}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  Json st = bob.WaitState([](const Json& s) { return finalTransfer(s, "in", 0) != nullptr; },
                          "alice", 30s);
  const Json* got = finalTransfer(st, "in", 0);
  ASSERT_TRUE(got) << alice.Log() << bob.Log();
  EXPECT_EQ((*got)["state"], "finished") << got->dump();
  EXPECT_EQ(readFile(downloadsOf("bob") / "notes.txt"), "no call needed");
  // Nothing rang and no call window opened on either side.
  EXPECT_TRUE(bob.State().value("ringing", Json::array()).empty());
  EXPECT_TRUE(bob.State().value("calls", Json::object()).empty());
  EXPECT_TRUE(alice.State().value("calls", Json::object()).empty());
}

}  // namespace
}  // namespace velto::testing
