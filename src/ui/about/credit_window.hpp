#pragma once
// "Velto Credit": a choice of amounts and "Add Credit".
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

struct CreditProps {
  // "Add Credit", with the amount selected ("$10.00" unless changed).
  std::function<void(const QString& amount)> OnAddCredit;
};

// A top-level window; the button is named "creditAdd".
QWidget* NewCreditWindow(CreditProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
