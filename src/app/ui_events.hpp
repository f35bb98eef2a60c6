#pragma once
// Typed changes for the views, carried to the UI thread in batches. Any thread posts; the first
// post after a delivery queues one call on the UI thread, and that call hands everything posted
// meanwhile to the subscribers at once, in the order it was posted. So however fast changes come,
// the views hear of them at most once per event-loop turn (and under a flood at kPace) and
// update only the rows named.
// Subscribers hold a Subscription (it ends their deliveries); what is still queued when the
// queue goes is dropped with it.
#include <QObject>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/message_service.hpp"
#include "app/observers.hpp"

namespace velto::app {

// A contact's presence, display name, mood or picture changed (the services hold the new value).
struct ContactChanged {
  std::string user;
};

// The unread count of a conversation changed.
struct UnreadChanged {
  std::string chat;
};

// More changes came than a batch holds: the views read the whole state again.
struct ViewsStale {};

using UiEvent =
    std::variant<MessageAdded, DeliveryChanged, ContactChanged, UnreadChanged, ViewsStale>;
using UiEventBatch = std::vector<UiEvent>;

class UiEvents {
 public:
  // Past this many undelivered changes (a UI thread stalled for minutes) they collapse into one
  // ViewsStale, so a flood cannot grow the queue without end.
  static constexpr std::size_t kMaxQueued = 20000;
  // The shortest time between two deliveries. A change after a quiet spell is delivered on the
  // next turn; a flood is handed over in batches this far apart, so the views repaint at most
  // some twenty times a second however fast messages come.
  static constexpr std::chrono::milliseconds kPace{50};

  // Made on the UI thread: deliveries run on the thread that made it.
  UiEvents();
  ~UiEvents();
  UiEvents(const UiEvents&) = delete;
  UiEvents& operator=(const UiEvents&) = delete;

  // Any thread.
  void post(UiEvent event);
  // UI thread: delivers at once what is queued (a test's, or before a view reads everything).
  void flush();

  // UI thread, once per turn with everything posted since the last one.
  Observers<UiEventBatch> delivered;

 private:
  void deliverPaced();

  std::chrono::steady_clock::time_point lastDelivery_{};  // UI thread
  std::mutex mu_;
  UiEventBatch queue_;      // under mu_
  bool scheduled_ = false;  // under mu_: a delivery is queued on the UI thread
  // Last, so it goes first: a delivery still queued for it is dropped before the rest goes.
  std::unique_ptr<QObject> context_;
};

}  // namespace velto::app
