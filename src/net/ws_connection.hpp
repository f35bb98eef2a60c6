#pragma once
// A client WebSocket connection to the Vuruz: ws:// or wss://, text frames only.
//
// The blocking calls may be made from any thread, including from inside a frame callback.
// Writes from several threads are serialised here, whatever lock the caller holds.
// Binary frames are skipped: the link carries one JSON envelope per text frame, and a binary
// frame is neither an envelope nor worth dropping the connection over.
// Once a connection has failed or been closed it stays so: every later call reports the
// same error, and a new connection has to be dialled.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/frame_limit.hpp"

namespace velto::net {

struct WsOptions {
  // Largest incoming message; a bigger one fails the connection (close code 1009). The Vuruz
  // never writes more (see frame_limit.hpp).
  std::size_t maxFrameBytes = protocol::kMaxFrameBytes;
  // A write the peer does not take within this time fails the connection.
  std::chrono::milliseconds writeTimeout{10000};
  // How long Close waits for the peer's close frame before dropping the socket.
  std::chrono::milliseconds closeTimeout{2000};
  // PEM file of CAs trusted for wss in addition to the system's (a private deployment).
  std::string extraCaFile;
};

struct WsRead {
  std::string text;       // the frame, when error is empty
  std::string error;      // empty on success
  bool timedOut = false;  // no frame within the wait; the connection is still usable
  bool ok() const { return error.empty(); }
};

class WsConnection;

struct WsDialResult {
  std::shared_ptr<WsConnection> conn;  // null on failure
  std::string error;
};

class WsConnection {
 public:
  static constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

  // Opens a connection; handshakeTimeout bounds name lookup, TCP connect, TLS and the upgrade.
  static WsDialResult Dial(std::string_view url, std::chrono::milliseconds handshakeTimeout,
                           const WsOptions& options = {});

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Sends one text frame; returns the error text, empty on success.
  std::string WriteText(std::string_view text);

  // Waits for the next text frame. A timed-out wait leaves the read pending; the frame it
  // brings is returned by the next call. Not available once StartReading was called.
  WsRead ReadText(std::chrono::milliseconds timeout = kNoTimeout);

  // Delivers frames one at a time to onFrame on a network thread (never the caller's),
  // reading the next only after onFrame returns; onClosed gets the error once at the end.
  // The callbacks may write on this connection. Call at most once, and not with ReadText.
  void StartReading(std::function<void(std::string)> onFrame,
                    std::function<void(std::string error)> onClosed);

  // Starts the close handshake and returns at once; a pending ReadText returns an error.
  void Close();

  bool IsOpen() const;
  const std::string& Address() const;  // the URL it was dialled with

  class Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::net
