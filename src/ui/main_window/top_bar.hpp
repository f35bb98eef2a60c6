#pragma once
// The bar over the main window's content: the home button and the credit display.
#include <QWidget>
#include <functional>

namespace velto::ui {

struct TopBarProps {
  std::function<void()> OnHome;
  std::function<void()> OnAddCredit;
};

QWidget* NewMainTopBar(TopBarProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
