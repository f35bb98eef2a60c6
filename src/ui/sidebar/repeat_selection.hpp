#pragma once
// Tells a quick second selection of the same row from every other selection.
#include <chrono>
#include <functional>

namespace velto::ui {

class RepeatSelection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{500};

  explicit RepeatSelection(std::function<Clock::time_point()> now = {});

  // Records the selection of row; true when it is the row selected last and less than
  // kWindow has passed since then.
  bool Select(int row);

 private:
  std::function<Clock::time_point()> now_;
  int last_ = -1;
  Clock::time_point at_{};
};

}  // namespace velto::ui
