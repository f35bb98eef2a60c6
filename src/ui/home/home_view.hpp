#pragma once
// The home view of the main window: a banner greeting the user with their presence and a mood
// field, feature tiles and friends' activities on the left, who is online and shortcuts on the
// right.
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/home/activity_card.hpp"
#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

struct HomeProps {
  QString Username;
  QString Mood;      // fills the mood field; empty shows its placeholder
  QString Presence;  // the user's own presence; empty shows "Online"
  std::vector<ActivityEntry> Activities;
  SlicerPtr Slicer;  // may be null: the status row then shows the theme's "question" icon
  std::function<void(const QString& mood)> OnMood;  // Enter in the mood field
  // The buttons; a button without a callback is shown disabled.
  std::function<void()> OnFindFriends;
  std::function<void()> OnAddContact;
  std::function<void()> OnCallPhones;
  std::function<void()> OnVideoMessage;
  // Shown under "Online Now" in place of "No contacts online"; the view takes it over.
  QWidget* OnlineNow = nullptr;
};

// The mood field is named "homeMood"; the status row's text label "homeStatus".
QWidget* NewVeltoHome(HomeProps props, QWidget* parent = nullptr);

// Shows another presence in a view made by NewVeltoHome; the mood field is left as typed.
void SetHomePresence(QWidget* home, const QString& presence);

}  // namespace velto::ui
