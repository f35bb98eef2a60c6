/*
 * Steps a phase on a timer and repaints the circle with an alpha taken from its sine. Show and
 * hide events start and pause the timer, while Stop sets a flag that keeps a later show from
 * restarting it.
 */
#include "ui/call_overlay/pulse_halo.hpp"

#include <QPainter>
#include <cmath>

namespace velto::ui {

PulseHalo::PulseHalo(QWidget* parent) : QWidget(parent) {
  setFixedSize(140, 140);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(kPulseStepMs);
  connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

int PulseHalo::PulseAlpha(double phase) {
  return std::clamp(int(std::floor(std::sin(phase) * 50 + 50)), 0, 100);
}

void PulseHalo::Stop() {
  stopped_ = true;
  timer_.stop();
  hide();
}

// A full cycle is 2 pi / 0.1, about 63 steps of 50 ms, so roughly 3 seconds.
void PulseHalo::step() {
  phase_ += kPulsePhaseStep;
  alpha_ = PulseAlpha(phase_);
  update();
}

void PulseHalo::paintEvent(QPaintEvent*) {
  if (alpha_ == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(80, 120, 255, alpha_));
  p.drawEllipse(rect());
}

void PulseHalo::showEvent(QShowEvent*) {
  if (!stopped_) timer_.start();
}

void PulseHalo::hideEvent(QHideEvent*) {
  timer_.stop();
}

}  // namespace velto::ui
