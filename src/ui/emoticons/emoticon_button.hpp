#pragma once
// A button that draws only its emoticon: no frame, no text.
#include <QAbstractButton>
#include <functional>

#include "ui/emoticons/animated_emoji.hpp"

namespace velto::ui {

class EmoticonButton : public QAbstractButton {
  Q_OBJECT

 public:
  // Takes ownership of emoji. A click runs action when there is one.
  EmoticonButton(AnimatedEmoji* emoji, std::function<void()> action, QWidget* parent = nullptr);

  AnimatedEmoji* emoji() const { return emoji_; }

 protected:
  void paintEvent(QPaintEvent*) override {}  // the emoticon child draws itself

 private:
  AnimatedEmoji* emoji_;
  std::function<void()> action_;
};

EmoticonButton* NewEmoticonButton(AnimatedEmoji* emoji, std::function<void()> action,
                                  QWidget* parent = nullptr);

}  // namespace velto::ui
