#include "app/ui_events.hpp"

#include <QTimer>
#include <ctime>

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

void UiEvents::post(UiEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      queue_.clear();
      queue_.emplace_back(ViewsStale{});
    }
    if (queue_.empty() || !std::holds_alternative<ViewsStale>(queue_.front()))
      queue_.push_back(std::move(event));
    if (scheduled_) return;
    scheduled_ = true;
  }
  onUi(context_.get(), [this] { deliverPaced(); });
}

bool UiEvents::uiBusy(std::chrono::steady_clock::time_point now) {
  const double cpu = threadCpuSeconds();
  const std::chrono::duration<double> period = now - periodStart_;
  if (period >= kLoadPeriod) {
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
  // Repainting faster than anyone reads helps no one while the UI thread has its hands full:
  // the changes wait for the next pace and come as one batch.
  const auto now = std::chrono::steady_clock::now();
  if (uiBusy(now) && now - lastDelivery_ < kPace) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kPace - (now - lastDelivery_));
    QTimer::singleShot(wait, context_.get(), [this] { deliverPaced(); });
    return;
  }
  flush();
}

void UiEvents::flush() {
  lastDelivery_ = std::chrono::steady_clock::now();
  UiEventBatch batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  if (!batch.empty()) delivered(batch);
}

}  // namespace velto::app
