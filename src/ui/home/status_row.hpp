#pragma once
// The banner's presence line: the presence icon and its text, centred.
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

class FittedPicture;

// The text shown for the user's own presence: the presence itself, or "Online" while none has
// been chosen (the sign-in announces "Online").
QString HomeStatusText(const QString& presence);

// The sheet's icon for the shown text; the theme's "question" icon without a sheet.
QPixmap HomeStatusIcon(const SlicerPtr& slicer, const QString& shown);

class StatusRow : public QWidget {
 public:
  StatusRow(const QString& presence, SlicerPtr slicer, QWidget* parent = nullptr);
  void setPresence(const QString& presence);
  QString text() const { return label_->text(); }
  const FittedPicture* icon() const { return icon_; }

 private:
  SlicerPtr slicer_;
  FittedPicture* icon_;
  QLabel* label_;
};

}  // namespace velto::ui
