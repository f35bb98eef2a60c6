#pragma once
// Runs a function on the UI thread. Every widget change that a background task wants goes
// through here; called on the UI thread itself it still queues, so callers never re-enter.
#include <functional>

class QObject;

namespace velto::app {

// Queued to the context object: dropped when the context is destroyed before it runs, or when
// the context is null. The context must stay alive while the call is being posted, so a
// background task posts to an object that outlives it (the application object's context) and
// checks narrower receivers (a window's QPointer) when the call runs.
void onUi(QObject* context, std::function<void()> fn);

// Queued to the application object itself: for tools and tests whose receiver is the whole
// application.
void onUi(std::function<void()> fn);

// True when the caller runs on the thread that owns the QApplication.
bool onUiThread();

}  // namespace velto::app
