/*
 * Posts work to the thread that owns a receiver through Qt's queued invocation, and compares
 * threads to tell a caller whether it already runs there.
 */
#include "app/on_ui.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace velto::app {

void onUi(QObject* context, std::function<void()> fn) {
  if (context == nullptr) return;
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void onUi(std::function<void()> fn) {
  onUi(QCoreApplication::instance(), std::move(fn));
}

bool onUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace velto::app
