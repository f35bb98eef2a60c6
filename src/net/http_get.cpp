/*
 * Fetches a resource with GET over plain TCP or TLS, following redirects, while the calling thread
 * waits. HttpGet checks the URL and starts a coroutine on the io pool; each hop resolves,
 * connects, does a TLS handshake if needed and exchanges one request and response on a fresh
 * connection. The coroutine's result travels back through a promise. One deadline, fixed when the
 * request object is built, covers all the hops, and network failures are returned in the
 * response's error text rather than thrown.
 */
#include "net/http_get.hpp"

#include <future>
#include <optional>

#include "asio/asio.hpp"
#include "net/detail/io_pool.hpp"
#include "net/detail/tls.hpp"
#include "net/url.hpp"

namespace velto::net {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Added to the caller's timeout in the blocking wait, so that the coroutine, which enforces the
// real deadline, can normally report its own result first. With a timeout of 5000 ms the wait
// gives up after 7000 ms.
constexpr milliseconds kBackstop{2000};
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET with its redirects, all bounded by one deadline. Runs on a strand of its own.
class Getter : public std::enable_shared_from_this<Getter> {
 public:
  Getter(HttpOptions options, milliseconds timeout)
      : options_(std::move(options)),
        timeout_(timeout),
        deadline_(Clock::now() + timeout),
        strand_(asio::make_strand(detail::IoContext())),
        resolver_(strand_),
        timer_(strand_) {}

  // The completion handler holds the promise and a shared pointer to this object, so both survive
  // until the coroutine ends, even when the waiting caller has already given up. An exception
  // becomes a response with status 0.
  std::future<HttpResponse> start(Url url) {
    auto result = std::make_shared<std::promise<HttpResponse>>();
    auto future = result->get_future();
    asio::co_spawn(strand_, run(std::move(url)),
                   [result, self = shared_from_this()](std::exception_ptr e, HttpResponse r) {
                     if (e) r = HttpResponse{0, {}, "request failed: internal error", {}};
                     result->set_value(std::move(r));
                   });
    return future;
  }

 private:
  asio::awaitable<HttpResponse> run(Url url) {
    for (int hop = 0;; ++hop) {
      std::string location;
      HttpResponse r = co_await once(url, location);
      r.url = url.ToString();
      if (!r.error.empty() || !isRedirect(r.status) || location.empty()) co_return r;
      // With maxRedirects at 3, the redirects from hops 0, 1 and 2 are followed and one answered
      // at hop 3 ends here, after four requests.
      if (hop >= options_.maxRedirects) {
        r.error = "too many redirects";
        co_return r;
      }
      Url next;
      if (std::string e = ResolveLocation(url, location, next); !e.empty()) {
        r.error = "bad redirect: " + e;
        co_return r;
      }
      // ParseUrl also accepts ws and wss, which this code cannot fetch.
      if (next.scheme != "http" && next.scheme != "https") {
        r.error = "redirect to a non-HTTP address refused";
        co_return r;
      }
      url = std::move(next);
    }
  }

  std::string describe(const std::string& stage, const beast::error_code& ec) const {
    // The clock is checked too, because a lookup cancelled by the timer reports an aborted
    // operation, not a time-out.
    if (ec == beast::error::timeout || Clock::now() >= deadline_) {
      return "request timed out after " + std::to_string(timeout_.count()) + " ms";
    }
    return stage + ": " + ec.message();
  }

  asio::awaitable<HttpResponse> once(const Url& url, std::string& location) {
    HttpResponse r;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    // Name lookup does not go through the stream, so its deadline is a timer of its own.
    timer_.expires_at(deadline_);
    // Cancelling the timer also completes this wait, with an error, and then the resolver is left
    // alone.
    timer_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->resolver_.cancel();
    });
    auto endpoints = co_await resolver_.async_resolve(url.host, url.PortText(), token);
    timer_.cancel();
    if (ec) {
      r.error = describe("resolve " + url.host, ec);
      co_return r;
    }

    beast::tcp_stream tcp(strand_);
    // Stays in force after the stream moves into the TLS layer, so it bounds the handshake and the
    // exchange as well.
    tcp.expires_at(deadline_);
    co_await tcp.async_connect(endpoints, token);
    if (ec) {
      r.error = describe("connect " + url.HostHeader(), ec);
      co_return r;
    }
    if (!url.secure) co_return co_await exchange(tcp, url, location);

    std::string error;
    auto ctx = detail::MakeClientTlsContext(options_.extraCaFile, error);
    if (!ctx) {
      r.error = error;
      co_return r;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *ctx);
    boost::system::error_code addrError;
    // Parsed only to learn whether the host is an IP literal; the address itself is not used.
    asio::ip::make_address(url.host, addrError);
    if (error = detail::PrepareTlsClient(tls.native_handle(), url.host, !addrError);
        !error.empty()) {
      r.error = error;
      co_return r;
    }
    co_await tls.async_handshake(asio::ssl::stream_base::client, token);
    if (ec) {
      r.error = ec == beast::error::timeout ? describe("", ec)
                                            : detail::DescribeTlsFailure(tls.native_handle(), ec);
      co_return r;
    }
    co_return co_await exchange(tls, url, location);
  }

  // Runs on either stream type. Its arguments are references into the frames of once and run,
  // which stay suspended until it finishes.
  template <class Stream>
  asio::awaitable<HttpResponse> exchange(Stream& stream, const Url& url, std::string& location) {
    HttpResponse r;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, url.HostHeader());
    req.set(http::field::user_agent, "Velto/1.0");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    co_await http::async_write(stream, req, token);
    if (ec) {
      r.error = describe("send request", ec);
      co_return r;
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options_.maxBodyBytes);
    const std::string tooLarge =
        "response body exceeds " + std::to_string(options_.maxBodyBytes) + " bytes";
    // Beast 1.74 drops its own body_limit error for a too long Content-Length when it parses
    // header and body in one go, so the header is read on its own first.
    co_await http::async_read_header(stream, buffer, parser, token);
    // Set before ec is looked at, so a body over the limit is still reported together with its
    // HTTP status.
    if (parser.is_header_done()) r.status = parser.get().result_int();
    if (ec) {
      r.error = ec == http::error::body_limit ? tooLarge : describe("read response", ec);
      co_return r;
    }
    // A response without a body can already be complete after its header.
    if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, token);
    if (ec) {
      r.error = ec == http::error::body_limit ? tooLarge : describe("read response", ec);
      co_return r;
    }
    r.body = std::move(parser.get().body());
    location = std::string(parser.get()[http::field::location]);
    co_return r;
  }

  const HttpOptions options_;
  const milliseconds timeout_;
  const Clock::time_point deadline_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
};

}  // namespace

HttpResponse HttpGet(std::string_view address, milliseconds timeout, const HttpOptions& options) {
  Url url;
  if (std::string error = ParseUrl(address, url); !error.empty()) return {0, {}, error, {}};
  if (url.scheme != "http" && url.scheme != "https") {
    return {0, {}, "not an HTTP URL: " + std::string(address), {}};
  }
  auto getter = std::make_shared<Getter>(options, timeout);
  auto done = getter->start(std::move(url));
  if (!detail::WaitFor(done, timeout + kBackstop)) {
    return {0, {}, "request timed out after " + std::to_string(timeout.count()) + " ms", {}};
  }
  return done.get();
}

}  // namespace velto::net
