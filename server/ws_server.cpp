#include "server/ws_server.hpp"

#include <atomic>
#include <csignal>
#include <deque>
#include <thread>
#include <vector>

#include "asio/asio.hpp"
#include "common/log.hpp"
#include "server/hub.hpp"
#include "server/session.hpp"

namespace velto::server {

namespace {

using namespace velto::net;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

struct Shared {
  const ServerConfig& config;
  Hub& hub;
  std::atomic<std::size_t> connections{0};
};

bool isServedPath(beast::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path == "/ws" || path == "/cable";
}

template <class Stream>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... Args>
  WsSession(Shared& shared, std::string address, Args&&... args)
      : shared_(shared), address_(std::move(address)), ws_(std::forward<Args>(args)...) {}

  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void Start() {
    asio::co_spawn(ws_.get_executor(), run(this->shared_from_this()), asio::detached);
  }

  void Send(std::string frame, std::function<void(bool)> written) override {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), f = std::move(frame),
                w = std::move(written)]() mutable { self->enqueue(std::move(f), std::move(w)); });
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code,
                                    r = std::move(reason)]() mutable {
      if (self->closed_ || self->closeRequested_) return;
      self->closeRequested_ = true;
      self->closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), r);
      if (!self->writing_) self->doClose();
    });
  }

  std::string RemoteAddress() const override { return address_; }

 private:
  struct Out {
    std::string frame;
    std::function<void(bool)> written;
  };

  asio::awaitable<void> run(std::shared_ptr<WsSession> self) {
    try {
      if (co_await handshake()) co_await readLoop();
    } catch (const boost::system::system_error& e) {
      noteEnd(e.code());
    }
    closed_ = true;
    // A write still under way owns the front of the queue; its completion fails the rest.
    if (!writing_) failQueued();
    if (client_) shared_.hub.OnClosed(client_);
    shared_.connections.fetch_sub(1);
  }

  // True once the connection speaks WebSocket; false when it was answered with plain HTTP.
  asio::awaitable<bool> handshake() {
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(std::chrono::seconds(30));
    if constexpr (kTls)
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    co_await http::async_read(ws_.next_layer(), buffer, parser, asio::use_awaitable);
    auto req = parser.release();
    if (!websocket::is_upgrade(req) || !isServedPath(req.target())) {
      bool known = isServedPath(req.target());
      http::response<http::string_body> res{
          known ? http::status::upgrade_required : http::status::not_found, req.version()};
      res.set(http::field::server, "vuruz");
      res.set(http::field::content_type, "text/plain");
      res.body() = known ? "WebSocket only\n" : "not found\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, asio::use_awaitable);
      co_return false;
    }
    tcp.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "vuruz"); }));
    ws_.read_message_max(shared_.config.limits.maxFrameBytes);
    co_await ws_.async_accept(req, asio::use_awaitable);
    client_ = shared_.hub.Attach(this->shared_from_this());
    co_return true;
  }

  asio::awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws_.async_read(buffer, asio::use_awaitable);
      if (!ws_.got_text()) {
        shared_.hub.OnUnreadable(client_, "binary frame");
        continue;
      }
      auto data = buffer.data();
      shared_.hub.OnFrame(client_,
                          std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
  }

  void noteEnd(const error_code& ec) {
    if (!client_)
      Logf("[Vuruz] handshake with %s failed: %s", address_.c_str(), ec.message().c_str());
    else if (ec == websocket::error::message_too_big)
      Logf("[Vuruz] closed %s: frame over %zu bytes", address_.c_str(),
           shared_.config.limits.maxFrameBytes);
  }

  void enqueue(std::string frame, std::function<void(bool)> written) {
    if (closed_ || closeRequested_) {
      if (written) written(false);
      return;
    }
    queuedBytes_ += frame.size();
    queue_.push_back(Out{std::move(frame), std::move(written)});
    if (queuedBytes_ > shared_.config.limits.maxSendQueueBytes) {
      // A reader this far behind would hold the server's memory hostage.
      Logf("[Vuruz] dropped %s: %zu bytes waiting to be written", address_.c_str(), queuedBytes_);
      closed_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).cancel();
      if (!writing_) failQueued();
      return;
    }
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(queue_.front().frame),
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    Out done = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= done.frame.size();
    if (done.written) done.written(!ec && !closed_);
    if (ec || closed_) {
      writing_ = false;
      closed_ = true;
      failQueued();
      return;
    }
    if (!queue_.empty()) return writeNext();
    writing_ = false;
    if (closeRequested_) doClose();
  }

  void doClose() {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(closeReason_, [self = this->shared_from_this()](error_code) {});
  }

  void failQueued() {
    while (!queue_.empty()) {
      Out o = std::move(queue_.front());
      queue_.pop_front();
      if (o.written) o.written(false);
    }
    queuedBytes_ = 0;
  }

  Shared& shared_;
  std::string address_;
  websocket::stream<Stream> ws_;
  Client client_;
  std::deque<Out> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  websocket::close_reason closeReason_;
};

}  // namespace

struct WsServer::Impl {
  Impl(const ServerConfig& config, Hub& hub)
      : shared{config, hub},
        ioc(threadCount(config.ioThreads)),
        acceptor(ioc),
        signals(ioc, SIGINT, SIGTERM),
        keepAlive(ioc) {}

  static int threadCount(int wanted) {
    if (wanted > 0) return wanted;
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 2;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(
          asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        Logf("[Vuruz] accept failed: %s", ec.message().c_str());
        continue;
      }
      error_code peerError;
      auto peer = socket.remote_endpoint(peerError);
      std::string address = peerError ? "unknown" : peer.address().to_string();
      if (shared.connections.load() >= shared.config.limits.maxConnections) {
        Logf("[Vuruz] refused %s: %zu connections already open", address.c_str(),
             shared.config.limits.maxConnections);
        socket.close(ec);
        continue;
      }
      shared.connections.fetch_add(1);
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(shared, address,
                                                                          std::move(socket), *tls)
            ->Start();
      } else {
        std::make_shared<WsSession<beast::tcp_stream>>(shared, address, std::move(socket))->Start();
      }
    }
  }

  asio::awaitable<void> keepAliveLoop() {
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(shared.config.keepAliveSeconds));
    for (;;) {
      keepAlive.expires_after(period);
      error_code ec;
      co_await keepAlive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      shared.hub.SendKeepAlives();
    }
  }

  asio::awaitable<void> shutdown() {
    error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Logf("[Vuruz] shutting down");
    acceptor.close(ec);
    keepAlive.cancel();
    shared.hub.CloseAll(close_code::kGoingAway, "server shutting down");
    // Give clients a moment to see the close frame, then stop whatever is left.
    asio::steady_timer wait(ioc);
    for (int i = 0; i < 40 && shared.connections.load() > 0; ++i) {
      wait.expires_after(std::chrono::milliseconds(50));
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ioc.stop();
  }

  Shared shared;
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer keepAlive;
};

WsServer::WsServer(const ServerConfig& config, Hub& hub)
    : impl_(std::make_unique<Impl>(config, hub)) {}

WsServer::~WsServer() = default;

bool WsServer::Start(std::string& error) {
  const ServerConfig& config = impl_->shared.config;
  try {
    if (!config.tlsCertificate.empty() || !config.tlsPrivateKey.empty()) {
      if (config.tlsCertificate.empty() || config.tlsPrivateKey.empty()) {
        error = "TLS needs both a certificate and a private key";
        return false;
      }
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
      ctx->use_certificate_chain_file(config.tlsCertificate);
      ctx->use_private_key_file(config.tlsPrivateKey, ssl::context::pem);
      impl_->tls = std::move(ctx);
    }
    tcp::endpoint endpoint(asio::ip::make_address(config.listenAddress), config.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::uint16_t WsServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void WsServer::Run() {
  Impl& s = *impl_;
  auto local = s.acceptor.local_endpoint();
  Logf("[Vuruz] listening on %s:%u (%s, paths /ws and /cable)", local.address().to_string().c_str(),
       static_cast<unsigned>(local.port()), s.tls ? "wss" : "ws");
  asio::co_spawn(s.ioc, s.acceptLoop(), asio::detached);
  asio::co_spawn(s.ioc, s.keepAliveLoop(), asio::detached);
  asio::co_spawn(s.ioc, s.shutdown(), asio::detached);
  int n = Impl::threadCount(s.shared.config.ioThreads);
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
}

}  // namespace velto::server
