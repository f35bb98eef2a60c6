#pragma once
// Typed changes for the views, carried to the UI thread in batches. Any thread posts; the first
// post after a delivery queues one call on the UI thread, and that call hands everything posted
// meanwhile to the subscribers at once, in the order it was posted. So however fast changes come,
// the views hear of them at most once per event-loop turn (the lists, fewer while the UI thread
// is busy) and update only the rows named.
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

#include "core/message_service.hpp"
#include "core/observers.hpp"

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
  // Once the UI thread is busy (more than kBusyShare of its time on the CPU over a kLoadPeriod,
  // until a period under half of that), the paced deliveries come at most every kPace, so a
  // flood reaches the lists in batches that repaint some twenty times a second.
  static constexpr std::chrono::milliseconds kPace{50};
  static constexpr std::chrono::milliseconds kLoadPeriod{250};
  static constexpr double kBusyShare = 0.05;

  // Made on the UI thread: deliveries run on the thread that made it.
  UiEvents();
  ~UiEvents();
  UiEvents(const UiEvents&) = delete;
  UiEvents& operator=(const UiEvents&) = delete;

  // Any thread.
  void post(UiEvent event);
  // UI thread: delivers at once what is queued (a test's, or before a view reads everything).
  void flush();

  // UI thread, once per turn with everything posted since the last one: for what the user is
  // looking at (an open conversation's bubbles).
  Observers<UiEventBatch> delivered;
  // The same changes, paced while the UI thread is busy: for the lists that a flood keeps
  // rearranging (the sidebar).
  Observers<UiEventBatch> deliveredPaced;

 private:
  struct Channel {
    UiEventBatch queue;      // under mu_
    bool scheduled = false;  // under mu_: a delivery is queued on the UI thread
  };
  static void push(Channel& channel, const UiEvent& event);
  void deliver(Channel& channel, const Observers<UiEventBatch>& to);
  void deliverPaced();
  // The UI thread's CPU share over the last whole kLoadPeriod.
  bool uiBusy(std::chrono::steady_clock::time_point now);

  // UI thread only:
  std::chrono::steady_clock::time_point lastPaced_{};
  std::chrono::steady_clock::time_point periodStart_{};
  double periodStartCpu_ = 0;  // seconds of the UI thread's CPU time at periodStart_
  double share_ = 0;
  bool busy_ = false;
  std::mutex mu_;
  Channel everyTurn_;
  Channel paced_;
  // Last, so it goes first: a delivery still queued for it is dropped before the rest goes.
  std::unique_ptr<QObject> context_;
};

}  // namespace velto::app
