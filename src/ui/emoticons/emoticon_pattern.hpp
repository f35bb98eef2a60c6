#pragma once
// The one regular expression that finds emoticon shortcuts in message bodies.
#include <QRegularExpression>
#include <QString>
#include <vector>

namespace velto::ui {

// "(" + the shortcuts, quoted literally, longest first, joined by "|" + ")". Longest first makes
// the longest shortcut win where several start at one position.
QString BuildEmoticonPatternText(const std::vector<QString>& shortcuts);

// The compiled pattern over every shortcut of EmoticonFiles(); built on first use, read-only
// afterwards and safe to share between threads. Matching is case-sensitive.
const QRegularExpression& EmoticonPattern();

}  // namespace velto::ui
