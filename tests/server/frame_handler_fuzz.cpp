// Feeds arbitrary frames from three connections to the frame handler, with two users signed in
// and friends. Each line of the input is one frame; its first byte picks the connection (and
// now and then closes and reopens it).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/local_router.hpp"
#include "server/relay/task_runner.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"

namespace {

using namespace velto::server;

class FakeSession final : public Session {
 public:
  void Send(std::string frame, std::function<void(bool)> written) override {
    bytes += frame.size();
    if (written) written(!closed);
  }
  void Close(std::uint16_t, std::string) override { closed = true; }
  void Abort() override { closed = true; }
  std::string RemoteAddress() const override { return "192.0.2.1"; }
  std::size_t bytes = 0;
  bool closed = false;
};

// Keeps the last code, and the name of every account that got one so it can be removed again.
class CapturingMailer final : public Mailer {
 public:
  std::string Send(const Mail& mail) override {
    auto at = mail.text.find("code: ");
    lastCode = at == std::string::npos ? "" : mail.text.substr(at + 6, 6);
    auto hello = mail.text.find("Hello ");
    auto comma = mail.text.find(",\r\n");
    if (hello == 0 && comma != std::string::npos) users.push_back(mail.text.substr(6, comma - 6));
    return {};
  }
  std::string lastCode;
  std::vector<std::string> users;
};

ServerConfig fuzzConfig() {
  ServerConfig c;
  c.passwordHash.opsLimit = 1;
  c.passwordHash.memLimit = 8192;
  c.limits.messagesPerSecond = 0;  // every frame reaches the handler
  c.limits.offlineQueuePerUser = 4;
  return c;
}

std::string frame(const std::string& type, const std::string& sender, const std::string& body,
                  const std::string& extra = "") {
  return "{\"type\":\"" + type + "\",\"sender\":\"" + sender + "\",\"body\":\"" + body + "\"" +
         extra + "}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ServerConfig config = fuzzConfig();
  // One store for the whole run (preparing its statements is the expensive part); every account
  // a run creates is deleted at its end, and their rows go with them.
  static std::unique_ptr<SqliteStorage> storage = [] {
    std::string error;
    return SqliteStorage::Open(":memory:", error);
  }();
  if (!storage) return 0;
  CapturingMailer mailer;
  InlineRunner runner;
  LocalRouter router;
  Hub hub(config, HubServices{*storage, runner, runner, mailer, router});

  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_shared<FakeSession>());
    clients.push_back(hub.Attach(sessions.back()));
  }
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "ann" : "bob";
    hub.OnFrame(clients[i], frame("register", name, "password1", ",\"email\":\"a@b.c\""), [] {});
    hub.OnFrame(clients[i], frame("verify_email", name, mailer.lastCode), [] {});
    hub.OnFrame(clients[i], frame("auth", name, "password1"), [] {});
  }
  hub.OnFrame(clients[0], "{\"type\":\"friend_request\",\"recipient\":\"bob\"}", [] {});
  hub.OnFrame(clients[1], frame("friend_accept", "ann", ""), [] {});

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    auto pick = static_cast<std::uint8_t>(line[0]);
    std::size_t which = pick % 3;
    if ((pick & 0xf0) == 0xf0) {
      hub.OnClosed(clients[which]);
      sessions[which] = std::make_shared<FakeSession>();
      clients[which] = hub.Attach(sessions[which]);
    }
    hub.OnFrame(clients[which], line.substr(1), [] {});
  }
  hub.SendKeepAlives();
  for (auto& c : clients) hub.OnClosed(c);
  for (const auto& user : mailer.users) storage->DeleteAccount(user);
  return 0;
}
