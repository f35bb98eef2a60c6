#pragma once
// An HTTP/1.1 server on 127.0.0.1 (port 0) inside the test process, answering fixed routes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace velto::net::nettest {

struct HttpRoute {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // "Transfer-Encoding": chunked
  bool hang = false;                                         // read the request, never answer
};

class HttpTestServer {
 public:
  // Paths without a route get 404 "no route".
  explicit HttpTestServer(std::map<std::string, HttpRoute> routes,
                          std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpTestServer();

  std::uint16_t port() const;
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velto::net::nettest
