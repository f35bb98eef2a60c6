#pragma once
// Splits a message body into plain-text runs and emoticon shortcuts, left to right.
#include <QRegularExpression>
#include <QString>
#include <vector>

namespace velto::ui {

struct RichTextPiece {
  enum class Kind { Text, Shortcut };
  Kind kind;
  QString text;  // the run's text, or the matched shortcut
  bool operator==(const RichTextPiece&) const = default;
};

// Non-overlapping matches of EmoticonPattern(), leftmost first, longest shortcut at a position.
// Text between matches is kept verbatim, line breaks included. An empty body gives one empty
// text piece, so the caller always has something to show. Whether a shortcut is drawn as a
// picture is up to the caller (NewAnimatedEmoji gives none for shortcuts without frames).
std::vector<RichTextPiece> SplitRichText(const QString& body);

// The same with another pattern; each whole match is taken as a shortcut.
std::vector<RichTextPiece> SplitRichText(const QString& body, const QRegularExpression& pattern);

}  // namespace velto::ui
