#include "app/shell_actions.hpp"

#include <QWidget>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "common/log.hpp"
#include "store/settings.hpp"

namespace velto::app {

void toggleCompactView(VeltoApp& app) {
  app.Main.compactMode = !app.Main.compactMode;
  app.writeInBackground([&app, on = app.Main.compactMode] {
    store::WriteSetting(app.session().db(), store::setting::kCompactMode, on ? "1" : "0");
  });
  rebuildSidebar(MakeMainWindowContext(app));
}

void SignOut(VeltoApp& app) {
  const std::string user = app.username();
  if (QWidget* window = app.Main.window) {
    app.Main.window = nullptr;
    // Hidden rather than closed: closing the last window would end the application.
    window->hide();
    window->deleteLater();
  }
  // Closing the link and the credential store may both wait; the sign-in window opens only
  // once the password is gone, so it cannot sign in again by itself.
  app.Shell.signedOut();
  app.Disconnect();
  app.runInBackground([&app, user] {
    if (!user.empty()) {
      const std::string error = app.session().credentials().DeletePassword(user);
      if (!error.empty()) Logf("Sign out: could not forget the saved password: %s", error.c_str());
    }
    app.postToUi([&app] { app.ShowLoginWindow(); });
  });
}

}  // namespace velto::app
