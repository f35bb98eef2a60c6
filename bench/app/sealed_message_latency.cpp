// Latency of a sealed one-to-one "msg" between two real clients on loopback: from the sender's
// SendMessage to the frame reaching the receiver's read task (the dispatcher's entry), and on to
// the bubble call on the UI thread. Starts its own vuruz; prints p50/p99.
//   sealed_message_latency [messages=1000]
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/chat_registries.hpp"
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "core/sign_in.hpp"
#include "media/audio/sound_cues.hpp"
#include "vuruz_process.hpp"

using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

// Guards the three vectors, which the driver, the receiver's frame hook and the bubble call fill.
// Entry i of each belongs to message i, and the results pair the stamps by that index.
std::mutex mu;
std::vector<Clock::time_point> sentAt, receivedAt, bubbledAt;

// Takes the place of a chat view: a bubble leaves only its arrival time, so no drawing is
// measured.
class TimingLog : public app::ChatLog {
 public:
  void addBubble(const QString&, const QString&, bool) override {
    std::lock_guard<std::mutex> lock(mu);
    bubbledAt.push_back(Clock::now());
  }
  void refresh() override {}
};

// Polls every 5 ms and tests the condition before the deadline, so a condition that already holds
// succeeds at once. The polling step does not blur the results, because the stamps are taken in
// the callbacks and not here.
bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy and picks the element at index p * n, cut to the last one: with 1000 samples
// p50 is index 500 and p99 is index 990. With no samples it prints no line.
void report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, size_t(p * v.size()))]; };
  std::printf("%-34s p50 %8.1f us   p99 %8.1f us   (n=%zu)\n", what, at(0.50), at(0.99), v.size());
}

bool signUp(app::VeltoApp& a, testing::VuruzProcess& server, const std::string& name,
            const std::string& url) {
  a.session().link().setServerAddress(url);
  std::string password = name + "-Secret-9", email = name + "@example.test";
  auto outcome = app::RegisterAccount(a.session(), {name, email, "", password, std::nullopt});
  if (outcome.kind != app::RegistrationOutcome::kPending) return false;
  auto code = server.CodeFor(email);
  if (!code) return false;
  app::SubmitVerificationCode(a.session(), name, *code);
  return app::SignInManually(a.session(), name, password).empty();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  auto dir = testing::MakeTempDir("velto-latency");
  testing::VuruzProcess server(dir, {"--rate", "0"});
  if (auto e = server.Start(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws";

  app::AppOptions options;
  options.withTray = false;
  options.dataDir = (dir / "alice").string();
  auto alice = app::NewVeltoApp(options);
  options.dataDir = (dir / "bob").string();
  auto bob = app::NewVeltoApp(options);
  alice->Sounds->SoundEnabled = false;
  bob->Sounds->SoundEnabled = false;
  TimingLog bubbles;

  int status = 0;
  std::thread driver([&] {
    status = 1;
    if (!signUp(*alice, server, "alice", url) || !signUp(*bob, server, "bob", url)) {
      std::fprintf(stderr, "sign-up failed\n");
      app::onUi([] { QCoreApplication::quit(); });
      return;
    }
    alice->session().contacts().sendFriendRequest("bob");
    std::atomic<bool> asked{false};
    waitUntil(
        [&] {
          asked = !bob->session().contacts().pendingInbound().empty();
          return asked.load();
        },
        std::chrono::seconds(10));
    bob->session().contacts().answerFriendRequest("alice", true);
    if (!waitUntil([&] { return alice->peerKey("bob").has_value() && bob->peerKey("alice"); },
                   std::chrono::seconds(10))) {
      std::fprintf(stderr, "keys were not exchanged\n");
      app::onUi([] { QCoreApplication::quit(); });
      return;
    }
    bob->postToUi([&] { bob->Conversations->open("alice", &bubbles, nullptr); });
    bob->session().setRawFrameTap([](const std::string& frame) {
      if (frame.find("\"type\":\"msg\"") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(mu);
      receivedAt.push_back(Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < count; ++i) {
      protocol::VuruzMessage m;
      m.Type = "msg";
      m.Sender = "alice";
      m.Recipient = "bob";
      m.Body = "message number " + std::to_string(i) + " with a little padding text";
      {
        std::lock_guard<std::mutex> lock(mu);
        sentAt.push_back(Clock::now());
      }
      alice->SendMessage(m);
      // One in flight at a time: latency, not throughput.
      waitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(mu);
            return bubbledAt.size() > size_t(i);
          },
          std::chrono::seconds(5));
    }
    status = 0;
    app::onUi([] { QCoreApplication::quit(); });
  });
  alice->App->exec();
  driver.join();
  server.Stop();

  std::vector<double> toDispatcher, toBubble;
  for (size_t i = 0; i < sentAt.size() && i < receivedAt.size(); ++i)
    toDispatcher.push_back(micros(receivedAt[i] - sentAt[i]));
  for (size_t i = 0; i < sentAt.size() && i < bubbledAt.size(); ++i)
    toBubble.push_back(micros(bubbledAt[i] - sentAt[i]));
  std::printf("sealed msg, loopback vuruz, %d messages\n", count);
  report("SendMessage -> peer dispatcher", toDispatcher);
  report("SendMessage -> bubble (UI thread)", toBubble);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(status);
}
