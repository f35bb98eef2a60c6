#pragma once
// A horizontal split whose divider sits at a fraction of the width and stays there as the
// window is resized, until the user drags it; then it keeps the user's fraction.
#include <QSplitter>

namespace velto::ui {

class RatioSplitter : public QSplitter {
 public:
  explicit RatioSplitter(double ratio, QWidget* parent = nullptr);
  double ratio() const { return ratio_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyRatio();
  double ratio_;
  bool applying_ = false;
};

}  // namespace velto::ui
