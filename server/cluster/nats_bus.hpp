#pragma once
// The connection to NATS (nats.c): publish, subscribe and requests whose answer arrives as a
// callback, so no caller ever blocks on another node. Everything published is sealed with the
// cluster's bus key and everything received must open with it (bus_seal.hpp): what does not is
// dropped here, so handlers only ever see messages of a node, with that node's id. The link
// reconnects by itself after the NATS server went away; while it is down, requests fail at once
// instead of waiting in a buffer, so their callers can keep what they carried.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/cluster/bus_replay_filter.hpp"
#include "server/cluster/bus_seal.hpp"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace velto::server {

// Receives the messages of the subscriptions made with it; must outlive the bus.
class BusSink {
 public:
  virtual ~BusSink() = default;
  // `reply` is empty when the sender wants no answer; `node` is the node that sealed it, at
  // `sentMillis` (Unix milliseconds of its clock).
  virtual void OnBusMessage(std::string_view subject, std::string_view data,
                            const std::string& reply, std::string_view node,
                            std::int64_t sentMillis) = 0;
};

enum class BusAnswer { Answered, NoResponders, TimedOut, Disconnected };

struct BusSettings {
  std::string url;   // nats://host:port; several may be given separated by commas
  std::string name;  // shown by the NATS server's monitoring
  // This node's account on the NATS server; its permissions say what the node may publish.
  std::string user;
  std::string password;
  bool tls = false;     // the link to NATS is TLS, the server's certificate checked
  std::string caFile;   // with tls: trust these CA certificates instead of the system's
  std::string tlsName;  // the name the certificate must carry; empty: the first URL's host
  std::chrono::milliseconds requestTimeout{2000};
  std::chrono::milliseconds reconnectWait{250};
};

class NatsBus {
 public:
  using AnswerHandler = std::function<void(BusAnswer, std::string_view data)>;
  using Subscription = __natsSubscription*;

  // Connects; null with `error` when NATS cannot be reached.
  static std::unique_ptr<NatsBus> Connect(const BusSettings& settings, BusSeal seal,
                                          std::string& error);
  ~NatsBus();
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  Subscription Subscribe(const std::string& subject, BusSink& sink);
  // Waits until the server has taken everything sent before (subscriptions too), at most
  // `timeout`; false when it did not answer by then or the link is down.
  bool Flush(std::chrono::milliseconds timeout);
  void Unsubscribe(Subscription sub);
  bool Publish(const std::string& subject, std::string_view data);
  // Answers a message that carried a reply subject.
  void Respond(const std::string& reply, std::string_view data);
  // Sends `data` to whoever subscribes to `subject`; `done` runs once, on a bus thread, with the
  // first answer, or at once when there is nobody or the link is down.
  void Request(const std::string& subject, std::string_view data, AnswerHandler done);

  bool Connected() const;
  // How long a request waits for its answer before its sender takes it for lost.
  std::chrono::milliseconds RequestTimeout() const { return settings_.requestTimeout; }
  // Runs on a bus thread each time the link is back after a loss.
  void OnReconnected(std::function<void()> f);

 private:
  NatsBus(BusSettings settings, BusSeal seal);
  void refused(std::string_view subject, bool replayed);
  // The opened message, once it has passed the seal and the replay filter.
  std::optional<BusSeal::Opened> open(std::string_view subject, std::string_view reply,
                                      __natsMsg* msg);
  static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void onReply(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void onDisconnected(__natsConnection*, void* closure);
  static void onReconnected(__natsConnection*, void* closure);
  void sweep();
  void finish(std::uint64_t id, BusAnswer answer, std::string_view data);

  // What a subscription's handler is given: the bus (to open the seal) and the sink.
  struct Sinked {
    NatsBus* bus;
    BusSink* sink;
  };
  BusSettings settings_;
  const BusSeal seal_;
  BusReplayFilter replays_{BusSeal::kMaxSkew};
  std::atomic<std::int64_t> lastRefusalLog_{0};
  __natsConnection* conn_ = nullptr;
  __natsSubscription* replies_ = nullptr;
  std::string replyPrefix_;

  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    AnswerHandler done;
  };
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::function<void()> reconnected_;
  std::map<BusSink*, std::unique_ptr<Sinked>> sinks_;
  // Unsubscribed, destroyed a little later: one may be ending inside its own handler.
  std::deque<std::pair<std::chrono::steady_clock::time_point, __natsSubscription*>> retired_;
  std::thread sweeper_;  // times out unanswered requests; joined in the destructor
};

}  // namespace velto::server
