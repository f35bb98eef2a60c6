#pragma once
// A filled circle of a fixed size.
#include <QColor>
#include <QWidget>

namespace velto::ui {

class ColorDot : public QWidget {
 public:
  ColorDot(QColor fill, int diameter, QWidget* parent = nullptr);

  QColor fill() const { return fill_; }
  void setFill(QColor fill);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
};

}  // namespace velto::ui
