/*
 * Runs scripted WebSocket servers and a mute TCP listener on loopback, each on an io_context
 * driven by one thread of its own. A constructor binds the acceptor, spawns the accept loop and
 * then starts the thread. For the WebSocket server every accepted socket gets a coroutine that
 * does the TLS handshake if there is an identity, reads the HTTP request, upgrades it and plays
 * the script. Frames received there are shared with the test's threads, so they are kept under a
 * mutex and announced through a condition variable. Destructors stop the loop and join the thread
 * before the state is released.
 */
#include "ws_test_server.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "asio/asio.hpp"

namespace velto::net::nettest {

namespace {

using namespace std::chrono_literals;

// One io_context on one thread, stopped and joined on destruction.
struct Loop {
  asio::io_context ctx;
  std::thread thread;
  void start() {
    thread = std::thread([this] { ctx.run(); });
  }
  void stop() {
    // stop() makes run() return without waiting for pending work, such as the one-hour timer of a
    // stalled session.
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

std::shared_ptr<asio::ssl::context> serverTls(const std::optional<TlsIdentity>& id) {
  // A null context means plain TCP, and both serve() and url() decide by it.
  if (!id) return nullptr;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(id->certPem));
  ctx->use_private_key(asio::buffer(id->keyPem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace

struct WsTestServer::State {
  WsScript script;
  std::string path;
  std::shared_ptr<asio::ssl::context> tls;
  Loop loop;
  // Must come after loop: its initializer uses loop.ctx, and members are destroyed in reverse
  // order, so the acceptor goes before its context.
  tcp::acceptor acceptor{loop.ctx};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;

  void record(std::string frame) {
    std::lock_guard lock(mu);
    received.push_back(std::move(frame));
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // redirect_error puts a failure into ec where it would otherwise be thrown; a failed accept
      // ends the loop.
      if (ec) co_return;
      // Spawned separately so that a session that stalls does not keep the next client from being
      // accepted.
      asio::co_spawn(loop.ctx, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      co_await session(websocket::stream<beast::tcp_stream>(std::move(stream)));
      co_return;
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), *tls);
    beast::error_code ec;
    // Without a deadline, a client that connects and says nothing would hold this coroutine open.
    beast::get_lowest_layer(ws).expires_after(5s);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await session(std::move(ws));
  }

  template <class Ws>
  asio::awaitable<void> session(Ws ws) {
    beast::error_code ec;
    // The token refers to ec and is reused below, so each operation overwrites the last result,
    // and ec has to be checked before the next one starts.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::get_lowest_layer(ws).expires_after(5s);
    // The request is read as plain HTTP beneath the WebSocket layer so that its target can be
    // checked first; async_accept then finishes the upgrade from the parsed request.
    co_await http::async_read(ws.next_layer(), buffer, req, token);
    if (ec) co_return;
    if (!websocket::is_upgrade(req) || req.target() != path) {
      http::response<http::string_body> res{http::status::not_found, 11};
      res.body() = "not found";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, token);
      co_return;
    }
    // The 5 s deadline set for the request would otherwise still apply and cut off longer
    // sessions.
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(64 << 20);
    co_await ws.async_accept(req, token);
    if (ec) co_return;

    for (const auto& frame : script.sendFirst) {
      ws.binary(frame.binary);
      co_await ws.async_write(asio::buffer(frame.data), token);
      if (ec) co_return;
    }
    if (script.pause > 0ms) {
      asio::steady_timer timer(ws.get_executor(), script.pause);
      co_await timer.async_wait(token);
    }
    switch (script.then) {
      case After::kEcho:
      case After::kRecord:
        // Ends only through an error, which is also how async_read reports the client's close, so
        // control never falls into the next case.
        for (;;) {
          beast::flat_buffer in;
          co_await ws.async_read(in, token);
          if (ec) co_return;
          std::string text = beast::buffers_to_string(in.data());
          // Recorded before the echo is sent, so a client that has its echo will also find the
          // frame in received().
          record(text);
          if (script.then == After::kEcho) {
            ws.text(true);
            co_await ws.async_write(asio::buffer(text), token);
            if (ec) co_return;
          }
        }
      case After::kClose:
        co_await ws.async_close(websocket::close_code::normal, token);
        co_return;
      case After::kDrop:
        beast::get_lowest_layer(ws).close();
        co_return;
      // While the coroutine waits it keeps ws and its socket open, so unread data fills the
      // buffers and the client's writes eventually block.
      case After::kStall: {
        asio::steady_timer timer(ws.get_executor(), 1h);
        co_await timer.async_wait(token);
        co_return;
      }
    }
  }
};

WsTestServer::WsTestServer(WsScript script, std::string path, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->path = std::move(path);
  state_->tls = serverTls(tls);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(state_->loop.ctx, state_->acceptLoop(), asio::detached);
  state_->loop.start();
}

WsTestServer::~WsTestServer() {
  state_->loop.stop();
}

std::uint16_t WsTestServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string WsTestServer::url(const std::string& host) const {
  return std::string(state_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
         state_->path;
}

std::vector<std::string> WsTestServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool WsTestServer::waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before waiting, so frames that came earlier count, and once more at
  // the time-out, which decides the result.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

struct SilentListener::State {
  Loop loop;
  tcp::acceptor acceptor{loop.ctx};
  // Keeps accepted sockets open; if they were dropped the client would see the connection close,
  // not silence. Declared after loop so that they are destroyed before its context.
  std::vector<tcp::socket> held;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      held.push_back(std::move(socket));
    }
  }
};

SilentListener::SilentListener() : state_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(state_->loop.ctx, state_->acceptLoop(), asio::detached);
  state_->loop.start();
}

SilentListener::~SilentListener() {
  state_->loop.stop();
}

std::uint16_t SilentListener::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::uint16_t ClosedPort() {
  // The context is never run, since binding and reading the port back are synchronous.
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again when acceptor goes
}

}  // namespace velto::net::nettest
