#pragma once
// The blue banner at the top of the home view: default picture, greeting, presence, mood field
// and logo.
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

struct HomeBannerProps {
  QString Username;
  QString Mood;      // fills the mood field
  QString Presence;  // the user's own; empty shows "Online"
  SlicerPtr Slicer;
  std::function<void(const QString&)> OnMood;
};

// The mood field is named "homeMood", the status row "homeStatusRow".
QWidget* NewHomeBanner(HomeBannerProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
