#pragma once
// The network side: accepts TCP (or TLS) connections, upgrades them to WebSocket on "/ws" and
// "/cable", and feeds their frames to the Hub. Runs a multi-threaded io_context.
#include <cstdint>
#include <memory>
#include <string>

#include "server/config.hpp"

namespace velto::server {

class Hub;

class WsServer {
 public:
  WsServer(const ServerConfig& config, Hub& hub);
  ~WsServer();
  // Binds the listening socket; on failure returns false with the reason in `error`.
  bool Start(std::string& error);
  std::uint16_t Port() const;
  // Serves until SIGTERM or SIGINT, then closes every connection and returns.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::server
