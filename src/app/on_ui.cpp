#include "app/on_ui.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace velto::app {

void onUi(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool onUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace velto::app
