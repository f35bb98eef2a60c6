/*
 * Shows the user's account data in a single profile window and spreads an edit to the places that
 * use it. ShowMyProfileWindow reads the account row once, fills the editor and passes its save
 * action to SaveMyProfile. Unset context callbacks are skipped or replaced by empty text.
 */
#include "app/windows/profile_window.hpp"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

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

void SaveMyProfile(const ProfileWindowContext& context, const std::string& mood,
                   const std::string& displayName) {
  const std::string user = context.username ? context.username() : std::string();
  // Texts are captured by copy because the write may run after this function returns; db is
  // captured by reference and must outlive it.
  auto write = [&db = context.db, user, displayName, mood] {
    store::UpdateAccountProfile(db, user, displayName, mood);
  };
  if (context.writeInBackground) {
    context.writeInBackground(std::move(write));
  } else {
    write();
  }
  // With a background lane the row may still be unwritten when the calls from here on run, so
  // profileChanged must not count on reading it back.
  if (context.setMood) context.setMood(mood);
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = user;
  m.Body = mood;
  if (context.send) context.send(std::move(m));
  if (context.profileChanged) context.profileChanged();
}

void ShowMyProfileWindow(const ProfileWindowContext& context) {
  if (RaiseOpenWindow(context.windows, kWindowKey)) return;
  const std::string user = context.username ? context.username() : std::string();

  auto* window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(text("Profile: " + user));
  window->resize(400, 500);
  // Registered right after creation, so a second call raises this window instead of building
  // another.
  RegisterOpenWindow(context.windows, kWindowKey, window);

  const store::AccountProfile account = store::QueryAccountProfile(context.db, user);
  std::string peer = context.meshPeerId ? context.meshPeerId() : std::string();

  ui::ProfileProps props;
  props.Username = text(user);
  props.DisplayName = text(account.fullName);
  props.Mood = text(account.mood);
  props.AvatarPath = text(context.avatarPath ? context.avatarPath() : std::string());
  props.Email = text(account.emails);
  props.P2PAddr = peer.empty() ? QStringLiteral("Offline") : text(peer);
  QPointer<QWidget> alive(window);
  props.OnSave = [context, alive](const QString& mood, const QString& displayName) {
    SaveMyProfile(context, mood.toStdString(), displayName.toStdString());
    // Closing also deletes the window, because of WA_DeleteOnClose, and that drops its registry
    // entry. The next opening reads the account afresh.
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
