/*
 * Turns a message body into widgets in reading order, using an emoji widget for a shortcut where
 * one can be made and a selectable plain label otherwise. The labels have no parent, so the caller
 * must take them over.
 */
#include "ui/bubbles/rich_text.hpp"

#include <QLabel>

#include "ui/emoticons/animated_emoji.hpp"
#include "ui/emoticons/rich_text_split.hpp"

namespace velto::ui {

namespace {
QLabel* textLabel(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(false);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}
}  // namespace

std::vector<QWidget*> parseRichText(const QString& body, const SlicerPtr& sheet) {
  std::vector<QWidget*> pieces;
  for (const RichTextPiece& piece : SplitRichText(body)) {
    if (piece.kind == RichTextPiece::Kind::Shortcut) {
      // A null result falls through to the label below, leaving the shortcut readable as text.
      if (AnimatedEmoji* emoji = NewAnimatedEmoji(piece.text, sheet)) {
        emoji->setMinimumSize(kBubbleEmojiSize, kBubbleEmojiSize);
        pieces.push_back(emoji);
        continue;
      }
    }
    pieces.push_back(textLabel(piece.text));
  }
  // Gives an empty body one label, so the result is never empty.
  if (pieces.empty()) pieces.push_back(textLabel(body));
  return pieces;
}

}  // namespace velto::ui
