/*
 * Walks through the pattern's matches and emits the text between them and the matches themselves.
 * Joined together, the pieces give back the body unchanged.
 */
#include "ui/emoticons/rich_text_split.hpp"

#include "ui/emoticons/emoticon_pattern.hpp"

namespace velto::ui {

std::vector<RichTextPiece> SplitRichText(const QString& body) {
  return SplitRichText(body, EmoticonPattern());
}

std::vector<RichTextPiece> SplitRichText(const QString& body, const QRegularExpression& pattern) {
  std::vector<RichTextPiece> pieces;
  // Marks where the last emitted shortcut stopped. In "hi (y)!" the match at 3 emits "hi " and
  // "(y)" and moves end to 6, and the "!" is added after the loop.
  qsizetype end = 0;
  auto it = pattern.globalMatch(body);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    if (m.capturedLength(0) == 0) continue;  // a pattern that can match nothing adds nothing
    if (m.capturedStart(0) > end) {
      pieces.push_back({RichTextPiece::Kind::Text, body.mid(end, m.capturedStart(0) - end)});
    }
    pieces.push_back({RichTextPiece::Kind::Shortcut, m.captured(0)});
    end = m.capturedEnd(0);
  }
  if (end < body.size()) pieces.push_back({RichTextPiece::Kind::Text, body.mid(end)});
  // Reached without pieces only when the body is empty.
  if (pieces.empty()) pieces.push_back({RichTextPiece::Kind::Text, body});
  return pieces;
}

}  // namespace velto::ui
