#pragma once
// Runs a function on the UI thread. Every widget change that a background task wants goes
// through here; called on the UI thread itself it still queues, so callers never re-enter.
#include <functional>

namespace velto::app {

void onUi(std::function<void()> fn);

// True when the caller runs on the thread that owns the QApplication.
bool onUiThread();

}  // namespace velto::app
