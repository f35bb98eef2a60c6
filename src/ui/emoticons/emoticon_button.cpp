/*
 * Wraps an emoticon in a button: the picture fills the button without margins, its shortcut
 * becomes the tooltip, and a click runs the stored action.
 */
#include "ui/emoticons/emoticon_button.hpp"

#include <QVBoxLayout>

namespace velto::ui {

EmoticonButton::EmoticonButton(AnimatedEmoji* emoji, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), emoji_(emoji), action_(std::move(action)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Without an emoticon the button stays blank but still runs its action.
  if (emoji_) {
    // Clicks belong to the button, not to the picture inside it.
    emoji_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Adding the picture to the layout makes the button its parent, which is how ownership passes.
    layout->addWidget(emoji_);
    setToolTip(emoji_->shortcut());
  }
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

EmoticonButton* NewEmoticonButton(AnimatedEmoji* emoji, std::function<void()> action,
                                  QWidget* parent) {
  return new EmoticonButton(emoji, std::move(action), parent);
}

}  // namespace velto::ui
