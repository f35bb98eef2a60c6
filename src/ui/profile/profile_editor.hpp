#pragma once
// The user's own profile: picture, name, display name and mood entries, e-mail and mesh address
// read-only, and "Save Changes".
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

struct ProfileProps {
  QString Username;
  QString DisplayName;
  QString Mood;
  QString AvatarPath;  // empty shows the placeholder picture
  QString Email;
  QString P2PAddr;
  // The entries' texts as typed: the mood first, then the display name.
  std::function<void(const QString& mood, const QString& displayName)> OnSave;
  std::function<void()> OnAvatarClick;
};

// Object names: "profileDisplayName", "profileMood", "profileAvatarButton", "profileEmail",
// "profileP2PAddr", "profileSave".
QWidget* NewProfileEditor(ProfileProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
