/*
 * Runs a small HTTP server on one background thread, with a coroutine for each connection. The
 * constructor listens, queues the accept loop and starts the thread; each accepted socket then
 * goes through an optional TLS handshake, one request and one response. The routes and the TLS
 * context are filled in before the thread starts and only read afterwards, so they need no lock.
 * The destructor stops the loop and joins the thread.
 */
#include "http_test_server.hpp"

#include <thread>

#include "asio/asio.hpp"

namespace velto::net::nettest {

using namespace std::chrono_literals;

// The acceptor is built from ctx, so ctx has to be declared before it, and is destroyed after it.
struct HttpTestServer::State {
  std::map<std::string, HttpRoute> routes;
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context ctx;
  std::thread thread;
  tcp::acceptor acceptor{ctx};

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Spawned rather than awaited, so a hanging route does not keep other clients from being
      // accepted.
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Set once, so the handshake, the read and the write share a single limit of ten seconds.
    stream.expires_after(10s);
    if (!tls) {
      co_await answer(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    beast::error_code ec;
    co_await secure.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await answer(secure);
  }

  // A template, so that plain and TLS streams share the same request handling.
  template <class Stream>
  asio::awaitable<void> answer(Stream& stream) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, token);
    if (ec) co_return;
    // The target is matched exactly as sent, so a query string would make a route miss.
    auto it = routes.find(std::string(req.target()));
    HttpRoute route = it != routes.end() ? it->second : HttpRoute{404, "no route", {}, false};
    if (route.hang) {
      // The stream's ten-second limit does not act on this separate timer, so the connection stays
      // open and silent until the client leaves or the server stops.
      asio::steady_timer timer(stream.get_executor(), 1h);
      co_await timer.async_wait(token);
      co_return;
    }
    // The 11 stands for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(route.status), 11};
    bool chunked = false;
    for (const auto& [name, value] : route.headers) {
      if (name == "Transfer-Encoding") {
        chunked = true;
      } else {
        res.set(name, value);
      }
    }
    res.body() = route.body;
    res.keep_alive(false);
    if (chunked) {
      res.chunked(true);  // no length up front: the client has to count
    } else {
      // Sets Content-Length from the body, so the body must be assigned first.
      res.prepare_payload();
    }
    co_await http::async_write(stream, res, token);
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpTestServer::HttpTestServer(std::map<std::string, HttpRoute> routes,
                               std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
  state_->routes = std::move(routes);
  if (tls) {
    state_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certPem));
    state_->tls->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(state_->ctx, state_->acceptLoop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->ctx.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Without stop(), the pending accept would keep run() going and join() would never return.
  state_->ctx.stop();
  state_->thread.join();
}

std::uint16_t HttpTestServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  return std::string(state_->tls ? "https://" : "http://") + host + ":" + std::to_string(port()) +
         path;
}

}  // namespace velto::net::nettest
