#pragma once
// A picture scaled to fit its area with its aspect kept, centred. A missing file leaves the
// area empty rather than collapsing the layout around it.
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

namespace velto::ui {

class LogoView : public QWidget {
 public:
  LogoView(const QString& path, QSize minimum, QWidget* parent = nullptr);
  bool hasPicture() const { return !picture_.isNull(); }
  QSize sizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
};

}  // namespace velto::ui
