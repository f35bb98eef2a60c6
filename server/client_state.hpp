#pragma once
// What the frame handler knows about one connection. Fields other than the limiter are read and
// written under the frame handler's lock; the limiter only on the connection's own reads.
#include <chrono>
#include <memory>
#include <string>

#include "server/rate_limiter.hpp"
#include "server/session.hpp"

namespace velto::server {

struct ClientState {
  ClientState(std::shared_ptr<Session> s, std::string addr, double rate, double burst)
      : session(std::move(s)), address(std::move(addr)), limiter(rate, burst) {}

  // Queues a frame on the connection; a closed connection reports it as not written.
  void Send(std::string frame, std::function<void(bool)> written = {}) const {
    if (auto s = session.lock())
      s->Send(std::move(frame), std::move(written));
    else if (written)
      written(false);
  }

  std::weak_ptr<Session> session;
  std::string address;
  std::string user;     // the registered spelling, once signed in
  std::string userKey;  // NameKey(user)
  bool signedIn = false;
  bool busy = false;  // a sign-in, registration or verification is being worked on
  bool closed = false;
  RateLimiter limiter;
  std::chrono::steady_clock::time_point lastLimitLog{};
};

using Client = std::shared_ptr<ClientState>;

}  // namespace velto::server
