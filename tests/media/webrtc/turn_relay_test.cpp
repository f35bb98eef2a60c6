// A call between two processes in network namespaces of their own, which cannot reach each
// other, connects through a coturn relay in a third namespace, with the REST credentials the
// vuruz hands out at sign-in. Needs root (namespaces) and Debian's coturn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ping_probe.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr const char* kSecret = "relay-test-secret";

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard input and output on pipes; each output line goes to onLine.
class Child {
 public:
  Child(std::vector<std::string> argv, std::function<void(const std::string&)> onLine) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    reader_ = std::thread([fd = out[0], onLine] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          onLine(pending.substr(0, nl));
      }
      close(fd);
    });
  }
  ~Child() {
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  void Send(const std::string& line) {
    std::lock_guard lock(mu_);
    std::string l = line + "\n";
    (void)!write(toChild_, l.data(), l.size());
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::mutex mu_;
  std::thread reader_;
};

class TurnRelay : public VuruzTest {
 protected:
  std::vector<std::string> ExtraArgs() const override {
    return {"--turn-secret", kSecret, "--turn-url", "turn:10.231.1.1:3478"};
  }
  void SetUp() override {
    tag_ = std::to_string(getpid() % 100000);
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    VuruzTest::SetUp();
    // As root nothing is missing by nature: a tool that is not there fails the test.
    ASSERT_TRUE(run("command -v turnserver")) << "turnserver is not installed (Debian's coturn)";
    for (const char* n : {"a", "b", "r"}) ns_.push_back(std::string("vt") + n + tag_);
    ready_ = setUpNetwork();
    ASSERT_TRUE(ready_) << "could not build the namespaces";
    ASSERT_EQ(PingFrom(ns_[0], "10.231.2.2"), PingOutcome::Unreachable)
        << "the direct path between the two namespaces is open";
  }
  void TearDown() override {
    for (const auto& n : ns_) run("ip netns del " + n);
    if (!IsSkipped()) VuruzTest::TearDown();
  }

  // a (10.231.1.2) and b (10.231.2.2) each reach only the relay namespace r (10.231.1.1 and
  // 10.231.2.1), which does not forward between them.
  bool setUpNetwork() {
    const std::string& a = ns_[0];
    const std::string& b = ns_[1];
    const std::string& r = ns_[2];
    bool ok = true;
    for (const auto& n : ns_)
      ok = ok && run("ip netns add " + n) && run("ip -n " + n + " link set lo up");
    struct Leg {
      std::string ns, link, relayAddr, peerAddr;
    };
    for (const Leg& leg : {Leg{a, "vta" + tag_, "10.231.1.1", "10.231.1.2"},
                           Leg{b, "vtb" + tag_, "10.231.2.1", "10.231.2.2"}}) {
      ok = ok &&
           run("ip link add " + leg.link + "r netns " + r + " type veth peer name " + leg.link +
               "p netns " + leg.ns) &&
           run("ip -n " + r + " addr add " + leg.relayAddr + "/24 dev " + leg.link + "r") &&
           run("ip -n " + r + " link set " + leg.link + "r up") &&
           run("ip -n " + leg.ns + " addr add " + leg.peerAddr + "/24 dev " + leg.link + "p") &&
           run("ip -n " + leg.ns + " link set " + leg.link + "p up") &&
           run("ip -n " + leg.ns + " route add default via " + leg.relayAddr);
    }
    ok = ok && run("ip netns exec " + r + " sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'");
    // A veth link carries traffic a moment after it is set up; the ICE agent skips links that
    // are not running yet and would gather nothing.
    for (const auto& [ns, link] :
         {std::pair{a, "vta" + tag_ + "p"}, std::pair{b, "vtb" + tag_ + "p"}}) {
      bool up = false;
      for (int i = 0; i < 200 && ok && !up; ++i) {
        up = run("ip -n " + ns + " -o link show dev " + link + " | grep -q LOWER_UP");
        if (!up) std::this_thread::sleep_for(10ms);
      }
      ok = ok && up;
    }
    return ok;
  }

  std::string tag_;
  std::vector<std::string> ns_;
  bool ready_ = false;
};

TEST_F(TurnRelay, CallBetweenIsolatedNamespacesConnectsThroughTheRelay) {
  // The relay the vuruz hands out at sign-in, with its time-limited credentials.
  CreateAccount("alice");
  auto client = Connect();
  auto result = Auth(*client, "alice", PasswordOf("alice"));
  ASSERT_TRUE(result && result->Turn) << "no turn_config in the sign-in result";
  const protocol::TurnConfig turn = *result->Turn;
  EXPECT_EQ(turn.URL, "turn:10.231.1.1:3478");
  EXPECT_NE(turn.Username.find(':'), std::string::npos) << turn.Username;

  const auto dir = server().Dir();
  std::mutex mu;
  std::condition_variable cv;
  std::string relayLog;
  Child relay({"ip",
               "netns",
               "exec",
               ns_[2],
               "turnserver",
               "-n",
               "--no-cli",
               "--no-tls",
               "--no-dtls",
               "--listening-ip",
               "10.231.1.1",
               "--listening-ip",
               "10.231.2.1",
               "--relay-ip",
               "10.231.1.1",
               "--listening-port",
               "3478",
               "--use-auth-secret",
               "--static-auth-secret",
               kSecret,
               "--realm",
               "velto.test",
               "--log-file",
               "stdout",
               "--simple-log",
               "--pidfile",
               (dir / "turn.pid").string()},
              [&](const std::string& line) {
                std::lock_guard lock(mu);
                relayLog += line + "\n";
                cv.notify_all();
              });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] {
      return relayLog.find("listener opened") != std::string::npos ||
             relayLog.find("Total General servers") != std::string::npos;
    })) << relayLog;
  }

  std::map<std::string, std::vector<json>> seen;
  // What a side says before the other side's process exists waits for it.
  Child* sides[2] = {nullptr, nullptr};
  std::vector<std::string> queued[2];
  auto forward = [&](int from) {
    return [&, from](const std::string& line) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) return;
      const std::string t = j.value("t", "");
      std::lock_guard lock(mu);
      if (t == "sdp" || t == "cand") {
        if (sides[1 - from] != nullptr)
          sides[1 - from]->Send(line);
        else
          queued[1 - from].push_back(line);
      }
      seen[from == 0 ? "a" : "b"].push_back(j);
      cv.notify_all();
    };
  };
  auto attach = [&](int side, Child& child) {
    std::lock_guard lock(mu);
    sides[side] = &child;
    for (const auto& line : queued[side]) child.Send(line);
    queued[side].clear();
  };
  const std::string probe = VELTO_CALL_PROBE;
  // The answering side first, so the offer finds it listening.
  Child answerer({"ip", "netns", "exec", ns_[1], "env", "PULSE_SERVER=unix:/nonexistent", probe,
                  "answer", "alice", turn.URL, turn.Username, turn.Password},
                 forward(1));
  attach(1, answerer);
  Child offerer({"ip", "netns", "exec", ns_[0], "env", "PULSE_SERVER=unix:/nonexistent", probe,
                 "offer", "bob", turn.URL, turn.Username, turn.Password},
                forward(0));
  attach(0, offerer);
  auto has = [&](const std::string& side, const std::string& t, const std::string& v) {
    for (const auto& j : seen[side])
      if (j.value("t", "") == t && j.value("v", "") == v) return true;
    return false;
  };
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s,
                          [&] {
                            return has("a", "state", "connected") &&
                                   has("b", "state", "connected") &&
                                   has("a", "msg", "hello through the relay");
                          }))
      << "a: " << json(seen["a"]).dump() << "\nb: " << json(seen["b"]).dump() << "\nrelay:\n"
      << relayLog;
  // Only relayed candidates can reach the other namespace.
  bool relayed = false;
  for (const auto& j : seen["a"])
    if (j.value("t", "") == "cand" && j.value("v", "").find("typ relay") != std::string::npos)
      relayed = true;
  EXPECT_TRUE(relayed) << "no relay candidate was gathered";
  for (Child* side : sides) side->Send(R"({"t":"quit"})");
  for (Child*& side : sides) side = nullptr;  // the children go before the lambdas' targets
}

}  // namespace
}  // namespace velto::testing
