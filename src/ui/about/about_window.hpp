#pragma once
// "About Velto™": the logo over a scrolling Markdown text.
#include <QString>
#include <QWidget>

namespace velto::ui {

struct AboutProps {
  QString LogoPath;  // a missing file leaves the logo area empty
  QString Text;      // Markdown; HTML in it is shown as written
};

// A top-level window of fixed size; the text view is named "aboutText".
QWidget* NewAboutWindow(AboutProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
