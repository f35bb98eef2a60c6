#include "sign_in_storm.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "asio/asio.hpp"
#include "load_link.hpp"

namespace velto::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Only what the sign-in needs: the storm's links are never used for relaying.
class SignInOnly final : public LoadProtocol {
 public:
  std::string_view path() const override { return "/ws"; }
  bool binary() const override { return false; }
  std::vector<std::string> hello(const std::string&) override { return {}; }
  bool ready(std::string_view) override { return true; }
  std::string publish(int, std::uint64_t) override { return {}; }
  void feed(std::string&, std::string_view, const std::function<void(std::uint64_t)>&,
            const std::function<void(std::string_view)>&) override {}
};

// The seconds of a "retry_after", or a negative number when there is none.
double retryAfter(std::string_view answer) {
  static constexpr std::string_view kKey = "\"retry_after\":\"";
  auto at = answer.find(kKey);
  if (at == std::string_view::npos) return -1;
  try {
    return std::stod(std::string(answer.substr(at + kKey.size(), 12)));
  } catch (...) {
    return -1;
  }
}

// The server's time plus a share of it at random, as the desktop client waits, so a crowd sent
// away together does not come back together.
Clock::duration jittered(double seconds, std::mt19937& rng) {
  double spread = std::max(1.0, seconds / 4);
  std::uniform_real_distribution<double> extra(0, spread);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds + extra(rng)));
}

struct Run {
  asio::io_context& ioc;
  SignInOnly protocol;
  int port;
  std::string password;
  Clock::time_point start, giveUp;
  StormTally tally;
  std::vector<std::shared_ptr<LoadLink>> kept;
  std::mt19937 rng{std::random_device{}()};
  int left = 0;
  int first = 0;
  std::vector<std::string> tickets;
};

asio::awaitable<void> pause(asio::io_context& ioc, Clock::duration d) {
  asio::steady_timer t(ioc);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> client(Run& r, int n) {
  // Fifty clients per loopback address: the server bounds connections per address that have
  // not signed in yet.
  std::string source =
      "127.1." + std::to_string((n / 50) / 250) + "." + std::to_string((n / 50) % 250 + 1);
  std::string ticket = r.tickets.empty() ? std::string() : r.tickets[n - r.first];
  std::string hello = "{\"type\":\"auth\",\"sender\":\"" + StormUser(n) + "\",\"body\":\"" +
                      r.password + "\"" +
                      (ticket.empty() ? std::string() : ",\"token\":\"" + ticket + "\"") + "}";
  while (Clock::now() < r.giveUp) {
    auto link = std::make_shared<LoadLink>(r.ioc, r.protocol);
    std::string answer;
    bool connected = true;
    try {
      answer = co_await link->ask(r.port, source, hello, "\"auth_result\"");
    } catch (const std::exception&) {
      connected = false;
    }
    if (!connected) {
      ++r.tally.connectFailed;
      link->close();
      co_await pause(r.ioc, jittered(1, r.rng));
      continue;
    }
    if (answer.empty()) {
      ++(link->closeCode() ? r.tally.closedWithFrame : r.tally.closedSilently);
      link->close();
      co_await pause(r.ioc, jittered(1, r.rng));
      continue;
    }
    if (answer.find("\"status\":\"ok\"") != std::string::npos) {
      r.tally.signedInAt.push_back(std::chrono::duration<double>(Clock::now() - r.start).count());
      asio::co_spawn(r.ioc, link->read([](std::uint64_t) {}), asio::detached);
      r.kept.push_back(std::move(link));
      break;
    }
    link->close();
    double wait = retryAfter(answer);
    ++(wait >= 0 ? r.tally.deferred : r.tally.refused);
    co_await pause(r.ioc, jittered(wait >= 0 ? wait : 2, r.rng));
  }
  if (--r.left == 0) {
    for (auto& l : r.kept) l->close();
    r.ioc.stop();
  }
}

}  // namespace

std::string StormUser(int n) {
  return "ls" + std::to_string(n);
}

std::string StormTally::Encode() const {
  std::ostringstream out;
  out << "STORM deferred=" << deferred << " refused=" << refused << " framed=" << closedWithFrame
      << " silent=" << closedSilently << " failed=" << connectFailed << " at=";
  for (double t : signedInAt) out << static_cast<long>(t * 1000) << ',';
  return out.str();
}

bool StormTally::Decode(const std::string& line, StormTally& into) {
  auto at = line.find("STORM ");
  if (at == std::string::npos) return false;
  long d = 0, r = 0, f = 0, s = 0, c = 0;
  if (std::sscanf(line.c_str() + at,
                  "STORM deferred=%ld refused=%ld framed=%ld silent=%ld failed=%ld", &d, &r, &f, &s,
                  &c) != 5)
    return false;
  into.deferred += d;
  into.refused += r;
  into.closedWithFrame += f;
  into.closedSilently += s;
  into.connectFailed += c;
  auto times = line.find("at=", at);
  if (times == std::string::npos) return false;
  std::istringstream in(line.substr(times + 3));
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty() && item != "\n") into.signedInAt.push_back(std::stod(item) / 1000);
  return true;
}

StormTally RunStormClients(int port, int first, int count, const std::string& password,
                           std::vector<std::string> tickets, double startAtUnixMs,
                           double limitSeconds) {
  asio::io_context ioc(1);
  Run r{ioc, {}, port, password, {}, {}, {}, {}, {}, count, first, std::move(tickets)};
  if (static_cast<int>(r.tickets.size()) < count) r.tickets.clear();
  // Every process starts its clients at the same moment.
  double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (startAtUnixMs > nowMs)
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(startAtUnixMs - nowMs));
  r.start = Clock::now();
  r.giveUp = r.start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(limitSeconds));
  if (count <= 0) return r.tally;
  for (int n = first; n < first + count; ++n) asio::co_spawn(ioc, client(r, n), asio::detached);
  ioc.run();
  return r.tally;
}

}  // namespace velto::bench
