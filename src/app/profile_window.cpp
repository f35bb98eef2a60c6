/*
 * Shows the user's own profile in a window and saves what is edited there. Opening reads the
 * stored account and passes it to the editor together with the callbacks; saving updates the
 * database in the background, the mood in memory and the server, then refreshes the sidebar.
 */
#include "app/profile_window.hpp"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app/open_windows.hpp"
#include "app/velto_app.hpp"
#include "protocol/envelope_types.hpp"
#include "store/accounts.hpp"
#include "ui/profile/profile_editor.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

namespace {

constexpr const char* kWindowKey = "profile_me";

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// The display name is only stored, while the mood also goes out in the status update.
void SaveMyProfile(VeltoApp& app, const std::string& mood, const std::string& displayName) {
  // Read once, so the stored row and the message name the same user.
  const std::string user = app.username();
  app.writeInBackground([&app, user, displayName, mood] {
    store::UpdateAccountProfile(*app.DB, user, displayName, mood);
  });
  app.Mood = mood;
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = user;
  m.Body = mood;
  app.SendMessage(std::move(m));
  if (app.Shell.refreshSidebar) app.Shell.refreshSidebar();
}

void ShowMyProfileWindow(VeltoApp& app) {
  // At most one profile window: a second request raises the open one.
  if (RaiseOpenWindow(app, kWindowKey)) return;
  const std::string user = app.username();

  auto* window = new QWidget(nullptr, Qt::Window);
  // The window has no parent to free it, so closing has to.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(text("Profile: " + user));
  window->resize(400, 500);
  RegisterOpenWindow(app, kWindowKey, window);

  const store::AccountProfile account = store::QueryAccountProfile(*app.DB, user);
  std::string peer = app.MeshPeerId ? app.MeshPeerId() : std::string();

  ui::ProfileProps props;
  props.Username = text(user);
  props.DisplayName = text(account.fullName);
  props.Mood = text(account.mood);
  props.AvatarPath = text(app.AvatarPath);
  props.Email = text(account.emails);
  // An empty id means that no mesh has started.
  props.P2PAddr = peer.empty() ? QStringLiteral("Offline") : text(peer);
  // Becomes null once the window is destroyed, so a late callback does not touch a dead window.
  QPointer<QWidget> alive(window);
  props.OnSave = [&app, alive](const QString& mood, const QString& displayName) {
    SaveMyProfile(app, mood.toStdString(), displayName.toStdString());
    if (alive != nullptr) alive->close();
  };
  props.OnAvatarClick = [alive] {
    ui::ShowMessageDialog(alive, QMessageBox::Information, QStringLiteral("Avatar"),
                          QStringLiteral("Avatar selection coming in v1.26"));
  };
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ui::NewProfileEditor(std::move(props), window));
  window->show();
}

}  // namespace velto::app
