/*
 * Turns the shortcut table into a single alternation and compiles it once per process.
 * EmoticonPattern gathers the shortcuts, and BuildEmoticonPatternText escapes and orders them.
 */
#include "ui/emoticons/emoticon_pattern.hpp"

#include <QStringList>
#include <algorithm>

#include "ui/emoticons/emoticon_tables.hpp"

namespace velto::ui {

QString BuildEmoticonPatternText(const std::vector<QString>& shortcuts) {
  QStringList escaped;
  escaped.reserve(qsizetype(shortcuts.size()));
  // Unescaped, the parentheses of "(y)" would form a group and match a bare y.
  for (const QString& s : shortcuts) escaped.push_back(QRegularExpression::escape(s));
  // Ties broken by text only so that the pattern is the same on every run.
  std::sort(escaped.begin(), escaped.end(), [](const QString& a, const QString& b) {
    // The lengths compared are those of the escaped texts. Escaping works character by character,
    // so a shortcut that begins another one still sorts after it.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  return QStringLiteral("(") + escaped.join(QLatin1Char('|')) + QStringLiteral(")");
}

const QRegularExpression& EmoticonPattern() {
  static const QRegularExpression pattern = [] {
    std::vector<QString> shortcuts;
    for (const EmoticonFile& e : EmoticonFiles()) shortcuts.push_back(e.shortcut);
    QRegularExpression re(BuildEmoticonPatternText(shortcuts));
    // Compiles the expression here, inside the one-time initialisation, and not at the first
    // match.
    re.optimize();
    return re;
  }();
  return pattern;
}

}  // namespace velto::ui
