// Velto's entry point: application metadata, the application object, the theme, the three
// stored settings, then the GUI event loop.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/app_metadata.hpp"
#include "app/file_transfers.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/call_windows.hpp"
#include "app/windows/chat_windows.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/login_windows.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/settings_window.hpp"
#include "builtin_icon.hpp"
#include "common/resolve_asset.hpp"
#include "core/peer_mesh.hpp"
#include "media/webrtc/media_loader.hpp"
#include "ui/theme/application_icon.hpp"
#include "ui/theme/velto_theme.hpp"

int main() {
  using namespace velto;
  app::RegisterAppMetadata();

  auto velto = app::NewVeltoApp();
  if (!velto) return EXIT_FAILURE;
  if (velto->App->windowIcon().isNull())
    velto->App->setWindowIcon(ui::ApplicationIcon(assets::BuiltinIconPath()));

  ui::InstallVeltoTheme(*velto->App);

  app::ApplyStoredSettings(*velto);
  app::InstallPeerMesh(velto->session());

  // The window modules provide their commands and subscribe to the events they follow.
  app::InstallMainWindow(*velto);
  app::InstallChatWindows(*velto);
  app::InstallProfileAndSettings(*velto);
  app::InstallHomeView(*velto);
  auto calls = app::InstallCallWindows(*velto);
  const auto files = app::InstallFileTransfers(*velto, *calls);

  app::VeltoApp* self = velto.get();
  velto->Shell.openSignIn = [self] {
    app::ShowLoginWindow(app::MakeLoginWindowContext(*self), [self] {
      if (self->Shell.showMainWindow) self->Shell.showMainWindow();
      if (self->Shell.checkForUpdates) self->Shell.checkForUpdates();
    });
  };
  velto->ShowLoginWindow();

  // tools/measure-startup.sh: report when the event loop first runs, then leave.
  if (std::getenv("VELTO_STARTUP_PROBE") != nullptr) {
    QTimer::singleShot(0, [] {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      std::printf("event-loop-running %lld\n", static_cast<long long>(ns));
      // Where the assets were found, so an installed copy can be checked from outside.
      std::printf("asset-dir %s\n", ResolveAsset("assets/ui_master_spritesheet.png").c_str());
      // And the media module it would load for a call (found, not loaded).
      std::printf("media-module %s\n",
                  webrtc::FindMediaModule(webrtc::MediaModuleSearchPath()).c_str());
      std::fflush(stdout);
      QCoreApplication::quit();
    });
  }
  velto->App->exec();
  return EXIT_SUCCESS;
}
