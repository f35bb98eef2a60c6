/*
 * Copies the identity constants into Qt's static application properties, which can be set before
 * an application object exists.
 */
#include "app/app_metadata.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

namespace velto::app {

void RegisterAppMetadata() {
  QCoreApplication::setApplicationName(kAppName);
  QCoreApplication::setApplicationVersion(kAppVersion);
  QCoreApplication::setOrganizationDomain("velto.chat");
  QGuiApplication::setDesktopFileName(kAppIdentifier);
}

}  // namespace velto::app
