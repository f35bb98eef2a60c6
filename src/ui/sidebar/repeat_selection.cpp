/*
 * Compares each selection with the one before it, reading the time from a clock that the caller
 * may replace.
 */
#include "ui/sidebar/repeat_selection.hpp"

#include <utility>

namespace velto::ui {

RepeatSelection::RepeatSelection(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

bool RepeatSelection::Select(int row) {
  const Clock::time_point t = now_();
  // Each selection restarts the window, so a third one 400 ms after the second is a repeat too.
  const bool repeated = row == last_ && t - at_ < kWindow;
  last_ = row;
  at_ = t;
  return repeated;
}

}  // namespace velto::ui
