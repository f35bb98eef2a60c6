#include "app/windows/open_windows.hpp"

#include <QWidget>

#include "app/velto_app.hpp"

namespace velto::app {

bool RaiseOpenWindow(VeltoApp& app, const std::string& key) {
  auto it = app.OpenWindows.find(key);
  if (it == app.OpenWindows.end() || it->second.isNull()) return false;
  it->second->show();
  it->second->raise();
  it->second->activateWindow();
  return true;
}

void RegisterOpenWindow(VeltoApp& app, const std::string& key, QWidget* window) {
  app.OpenWindows[key] = window;
  QObject::connect(window, &QObject::destroyed, [&app, key, window] {
    // A newer window under the same key keeps its entry.
    auto it = app.OpenWindows.find(key);
    if (it != app.OpenWindows.end() && (it->second.isNull() || it->second.data() == window))
      app.OpenWindows.erase(it);
  });
}

}  // namespace velto::app
