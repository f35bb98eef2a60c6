/*
 * Keeps one window per key by raising a registered one or recording a new one.
 */
#include "app/windows/open_windows.hpp"

#include <QWidget>

namespace velto::app {

bool RaiseOpenWindow(WindowRegistry& windows, const std::string& key) {
  auto it = windows.find(key);
  if (it == windows.end() || it->second.isNull()) return false;
  it->second->show();
  it->second->raise();
  it->second->activateWindow();
  return true;
}

void RegisterOpenWindow(WindowRegistry& windows, const std::string& key, QWidget* window) {
  windows[key] = window;
  QObject::connect(window, &QObject::destroyed, [&windows, key, window] {
    // A newer window under the same key keeps its entry.
    auto it = windows.find(key);
    // QPointer is cleared before destroyed is emitted, so the dying window's entry normally reads
    // null here; a live pointer to another window stays.
    if (it != windows.end() && (it->second.isNull() || it->second.data() == window))
      windows.erase(it);
  });
}

}  // namespace velto::app
