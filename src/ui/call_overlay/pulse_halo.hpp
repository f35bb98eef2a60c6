#pragma once
// The soft blue circle behind the caller's avatar whose opacity rises and falls.
#include <QTimer>
#include <QWidget>

namespace velto::ui {

inline constexpr int kPulseStepMs = 50;
inline constexpr double kPulsePhaseStep = 0.1;

class PulseHalo : public QWidget {
  Q_OBJECT

 public:
  explicit PulseHalo(QWidget* parent = nullptr);

  // Alpha at a phase: the whole part of sin(phase) * 50 + 50, so always 0 to 100.
  static int PulseAlpha(double phase);

  // Ends the pulse for good and hides the halo.
  void Stop();

  bool IsPulsing() const { return timer_.isActive(); }
  bool IsStopped() const { return stopped_; }
  int alpha() const { return alpha_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  // The pulse runs only while the halo is on screen: closing the window pauses it and
  // destroying the window ends it.
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void step();

  QTimer timer_;
  double phase_ = 0;
  int alpha_ = 0;
  bool stopped_ = false;
};

}  // namespace velto::ui
