#include "app/ui_events.hpp"

#include <QTimer>

#include "app/on_ui.hpp"

namespace velto::app {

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

void UiEvents::deliverPaced() {
  // Repainting faster than anyone reads helps no one: a burst waits for the next pace.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDelivery_ < kPace) {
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
