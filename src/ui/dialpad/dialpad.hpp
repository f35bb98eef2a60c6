#pragma once
// A telephone keypad with an editable number entry.
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

struct DialpadProps {
  std::function<void(const QString&)> OnCall;  // the entry's text as it stands, unchecked
};

// The entry is named "dialpadEntry"; the keys carry their characters as text.
QWidget* NewVeltoDialpad(DialpadProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
