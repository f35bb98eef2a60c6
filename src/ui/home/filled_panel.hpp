#pragma once
// A rectangle with a fill and a 1-unit outline, drawn behind whatever its layout holds.
#include <QColor>
#include <QWidget>

namespace velto::ui {

class FilledPanel : public QWidget {
 public:
  FilledPanel(QColor fill, QColor outline, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  QColor outline_;
};

}  // namespace velto::ui
