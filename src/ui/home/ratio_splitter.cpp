/*
 * Keeps two panes at ratio_ of the width: each resize reapplies the fraction, and dragging the
 * divider stores a new one. Without exactly two children no sizes are set.
 */
#include "ui/home/ratio_splitter.hpp"

#include <QResizeEvent>

namespace velto::ui {

RatioSplitter::RatioSplitter(double ratio, QWidget* parent)
    : QSplitter(Qt::Horizontal, parent), ratio_(ratio) {
  setChildrenCollapsible(false);
  connect(this, &QSplitter::splitterMoved, this, [this] {
    if (applying_) return;
    const QList<int> s = sizes();
    if (s.size() == 2 && s[0] + s[1] > 0) ratio_ = double(s[0]) / (s[0] + s[1]);
  });
}

void RatioSplitter::resizeEvent(QResizeEvent* event) {
  QSplitter::resizeEvent(event);
  applyRatio();
}

void RatioSplitter::applyRatio() {
  if (count() != 2) return;
  const int total = width() - handleWidth();
  if (total <= 0) return;
  // Rounds to the nearest unit: 1001 at 0.7 gives 701 and leaves 300.
  const int left = int(total * ratio_ + 0.5);
  applying_ = true;
  setSizes({left, total - left});
  applying_ = false;
}

}  // namespace velto::ui
