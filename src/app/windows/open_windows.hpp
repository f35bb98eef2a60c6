#pragma once
// Windows that exist at most once, kept in a registry under a key ("settings", "profile_me", a
// conversation name). UI thread.
#include <QPointer>
#include <QWidget>
#include <map>
#include <string>

namespace velto::app {

using WindowRegistry = std::map<std::string, QPointer<QWidget>>;

// Brings the window open under key to the front; false when there is none.
bool RaiseOpenWindow(WindowRegistry& windows, const std::string& key);
// Records window under key; the entry goes when the window is destroyed. The registry outlives
// the window.
void RegisterOpenWindow(WindowRegistry& windows, const std::string& key, QWidget* window);

}  // namespace velto::app
