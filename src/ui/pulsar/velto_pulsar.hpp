#pragma once
// Three small grey dots in a row. Hidden when made; Start shows them and lets a darker dot run
// along the row, Stop hides them again.
#include <QWidget>
#include <array>
#include <memory>

#include "ui/pulsar/color_dot.hpp"

class QTimer;

namespace velto::ui {

inline constexpr int kPulsarDotSize = 6;
inline constexpr int kPulsarStepMs = 300;

struct VeltoPulsar {
  QWidget* Container = nullptr;  // a horizontal box holding the dots
  std::array<ColorDot*, 3> dots{};
  QTimer* timer = nullptr;  // steps the lit dot; stopped when made

  void Start();
  void Stop();
};

VeltoPulsar NewVeltoPulsar(QWidget* parent = nullptr);

}  // namespace velto::ui
