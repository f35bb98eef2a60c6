#pragma once
// One feature tile of the home view: an icon beside a bold title and a wrapped description.
#include <QIcon>
#include <QString>
#include <QWidget>

namespace velto::ui {

QWidget* createHomeTile(const QString& title, const QString& description, const QIcon& icon,
                        QWidget* parent = nullptr);

}  // namespace velto::ui
