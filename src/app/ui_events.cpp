/*
 * Puts each posted event into two queues, one drained per event-loop turn and one held back while
 * the UI thread is busy. Both are guarded by mu_, but subscribers are called after it is released,
 * so they may post again. The load figures have no lock and belong to the UI thread.
 */
#include "app/ui_events.hpp"

#include <QTimer>
#include <ctime>
#include <utility>

#include "app/on_ui.hpp"

namespace velto::app {

namespace {
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

UiEvents::UiEvents() : context_(std::make_unique<QObject>()) {}

UiEvents::~UiEvents() {
  context_.reset();
}

void UiEvents::push(Channel& channel, const UiEvent& event) {
  // The caller holds mu_. At 20000 entries the queue shrinks to one ViewsStale, and further events
  // are dropped while it waits there, since the reload covers them.
  if (channel.queue.size() >= kMaxQueued) {
    channel.queue.clear();
    channel.queue.emplace_back(ViewsStale{});
  }
  if (channel.queue.empty() || !std::holds_alternative<ViewsStale>(channel.queue.front()))
    channel.queue.push_back(event);
}

void UiEvents::post(UiEvent event) {
  bool scheduleEveryTurn = false, schedulePaced = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    push(everyTurn_, event);
    push(paced_, event);
    scheduleEveryTurn = !std::exchange(everyTurn_.scheduled, true);
    schedulePaced = !std::exchange(paced_.scheduled, true);
  }
  if (scheduleEveryTurn) onUi(context_.get(), [this] { deliver(everyTurn_, delivered); });
  if (schedulePaced) onUi(context_.get(), [this] { deliverPaced(); });
}

bool UiEvents::uiBusy(std::chrono::steady_clock::time_point now) {
  const double cpu = threadCpuSeconds();
  const std::chrono::duration<double> period = now - periodStart_;
  if (period >= kLoadPeriod) {
    // A gap of 500 ms or more counts as idle. Otherwise 25 ms of CPU time in 250 ms gives 0.1,
    // which is busy; pacing ends below 0.025.
    share_ = period >= 2 * kLoadPeriod ? 0 : (cpu - periodStartCpu_) / period.count();
    periodStart_ = now;
    periodStartCpu_ = cpu;
    // Paced, the share drops: it takes a clearly quieter period to stop pacing again.
    if (share_ > kBusyShare) {
      busy_ = true;
    } else if (share_ < kBusyShare / 2) {
      busy_ = false;
    }
  }
  return busy_;
}

void UiEvents::deliverPaced() {
  // Rearranging a list faster than anyone reads it helps no one while the UI thread has its
  // hands full: the changes wait for the next pace and come as one batch.
  const auto now = std::chrono::steady_clock::now();
  if (uiBusy(now) && now - lastPaced_ < kPace) {
    // Rounded up so the timer does not aim short of the pace. The channel stays marked as
    // scheduled, so posts meanwhile queue no second call.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kPace - (now - lastPaced_));
    QTimer::singleShot(wait, context_.get(), [this] { deliverPaced(); });
    return;
  }
  lastPaced_ = now;
  deliver(paced_, deliveredPaced);
}

void UiEvents::deliver(Channel& channel, const Observers<UiEventBatch>& to) {
  UiEventBatch batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(channel.queue);
    // Cleared under the same lock as the swap, so a later post schedules its own delivery.
    channel.scheduled = false;
  }
  if (!batch.empty()) to(batch);
}

void UiEvents::flush() {
  deliver(everyTurn_, delivered);
  lastPaced_ = std::chrono::steady_clock::now();
  deliver(paced_, deliveredPaced);
}

}  // namespace velto::app
