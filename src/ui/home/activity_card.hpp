#pragma once
// One friend's activity: their picture, name and caption, and the detail under them.
#include <QString>
#include <QWidget>

namespace velto::ui {

struct ActivityEntry {
  QString Name;
  QString PicturePath;
  QString Caption;
  QString Detail;
};

QWidget* createActivityCard(const QString& name, const QString& picturePath, const QString& caption,
                            const QString& detail, QWidget* parent = nullptr);

}  // namespace velto::ui
