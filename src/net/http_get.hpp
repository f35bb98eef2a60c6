#pragma once
// One HTTP or HTTPS GET, as the update check makes it.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velto::net {

struct HttpOptions {
  int maxRedirects = 3;                // 301, 302, 303, 307 and 308 are followed this often
  std::size_t maxBodyBytes = 1 << 20;  // a longer body is an error
  std::string extraCaFile;             // PEM CAs trusted in addition to the system's
};

struct HttpResponse {
  int status = 0;  // 0: no response at all (lookup, connect, TLS, time-out)
  std::string body;
  std::string error;  // empty when a complete response arrived, whatever its status
  std::string url;    // the address that gave the answer, after redirects
  bool ok() const { return error.empty(); }
};

// Blocks for at most timeout, redirects included. Callable from any thread.
HttpResponse HttpGet(std::string_view url, std::chrono::milliseconds timeout,
                     const HttpOptions& options = {});

}  // namespace velto::net
