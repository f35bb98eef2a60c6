#pragma once
// The composer's multi-line entry: Enter breaks the line, Ctrl+Enter sends.
#include <QPlainTextEdit>
#include <functional>

namespace velto::ui {

class ComposerEntry : public QPlainTextEdit {
 public:
  explicit ComposerEntry(QWidget* parent = nullptr);

  std::function<void()> OnSubmit;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace velto::ui
