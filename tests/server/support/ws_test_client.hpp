#pragma once
// A real WebSocket client for driving vuruz in tests and the load generator. Frames that arrive
// are kept in an inbox; Expect takes the first one matching, waiting for it when needed.
// Boost stays inside ws_test_client.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/vuruz_message.hpp"

namespace velto::testing {

using protocol::VuruzMessage;
using namespace std::chrono_literals;

// The io_context and threads a group of clients share.
class ClientLoop {
 public:
  explicit ClientLoop(int threads = 1);
  ~ClientLoop();
  void* context();  // the asio::io_context, for ws_test_client.cpp

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::string path = "/ws";
  bool tls = false;
  std::string caFile;  // with tls: trust this certificate; the host name is checked
  std::string sniHost = "localhost";
};

class WsTestClient {
 public:
  explicit WsTestClient(ClientLoop* loop = nullptr);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Empty on success, else why the handshake failed.
  std::string Connect(std::uint16_t port, const ConnectOptions& options = {});
  void SendRaw(std::string text);
  void Send(const VuruzMessage& m);

  // With a handler set, frames go to it (on a loop thread) instead of the inbox.
  void OnFrame(std::function<void(std::string_view)> handler);

  // The next frame of `type` (any other frames stay in the inbox), or nothing after `timeout`.
  std::optional<VuruzMessage> Expect(const std::string& type,
                                     std::chrono::milliseconds timeout = 5s);
  std::optional<VuruzMessage> Expect(const std::function<bool(const VuruzMessage&)>& match,
                                     std::chrono::milliseconds timeout = 5s);
  // The next frame of any type but keep-alives, in arrival order.
  std::optional<VuruzMessage> Next(std::chrono::milliseconds timeout = 5s);
  // Every frame in the inbox, keep-alives included, without waiting.
  std::size_t InboxSize();
  void ClearInbox();

  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  bool IsClosed();
  // The close code the server sent, 0 when none.
  int CloseCode();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<ClientLoop> ownLoop_;  // before impl_: outlives it
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::testing
