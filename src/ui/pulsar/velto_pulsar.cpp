/*
 * Builds a hidden row of dots and a timer that lights them one after another. Start shows the row
 * and runs the timer; Stop halts it, returns the dots to the idle colour and hides the row. Both
 * do nothing without a Container.
 */
#include "ui/pulsar/velto_pulsar.hpp"

#include <QHBoxLayout>
#include <QTimer>

#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {
const QColor kIdle(180, 180, 180, 255);
const QColor kLit(110, 110, 110, 255);
}  // namespace

VeltoPulsar NewVeltoPulsar(QWidget* parent) {
  VeltoPulsar pulsar;
  pulsar.Container = new QWidget(parent);
  auto* row = new QHBoxLayout(pulsar.Container);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(ThemeSize("padding"));
  for (ColorDot*& dot : pulsar.dots) {
    dot = new ColorDot(kIdle, kPulsarDotSize, pulsar.Container);
    row->addWidget(dot);
  }
  pulsar.Container->hide();

  pulsar.timer = new QTimer(pulsar.Container);
  pulsar.timer->setInterval(kPulsarStepMs);
  // The handler keeps its own copy of the dot pointers and of the shared step counter, since the
  // local pulsar is returned by value and must not be referred to.
  auto dots = pulsar.dots;
  auto step = std::make_shared<int>(0);
  QObject::connect(pulsar.timer, &QTimer::timeout, pulsar.Container, [dots, step] {
    *step = (*step + 1) % int(dots.size());
    for (int i = 0; i < int(dots.size()); ++i) dots[i]->setFill(i == *step ? kLit : kIdle);
  });
  return pulsar;
}

void VeltoPulsar::Start() {
  if (Container == nullptr) return;
  Container->show();
  timer->start();
}

void VeltoPulsar::Stop() {
  if (Container == nullptr) return;
  timer->stop();
  for (ColorDot* dot : dots) dot->setFill(kIdle);
  Container->hide();
}

}  // namespace velto::ui
