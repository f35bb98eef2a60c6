/*
 * Holds three fixed tables, each built on the first call and kept in a function static.
 * EmoticonFiles pairs the shortcuts recognised in text with image names, FindAnimatedEmoticon
 * gives the sheet position of those with frames, and PickerShortcuts sets the picker's order. The
 * tables overlap but are kept separately, so a change to one does not carry over: "(heart)" is
 * recognised in text yet has no frames, while "(crying)" has frames and a picker entry but is not
 * in EmoticonFiles.
 */
#include "ui/emoticons/emoticon_tables.hpp"

#include <QHash>

namespace velto::ui {

const std::vector<EmoticonFile>& EmoticonFiles() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static const std::vector<EmoticonFile> files = [] {
    std::vector<EmoticonFile> out;
    // Adds one row per spelling, all with the same image: the smile group gives three rows for
    // emoticon_smile.png.
    auto group = [&out](const char* file, std::initializer_list<const char*> shortcuts) {
      for (const char* s : shortcuts)
        out.push_back({QString::fromUtf8(s), QString::fromUtf8(file)});
    };
    group("emoticon_smile.png", {"(smile)", ":)", ":-)"});
    group("emoticon_sad.png", {"(sad)", ":(", ":-("});
    group("emoticon_laugh.png", {"(laugh)", ":D", ":-D"});
    group("emoticon_wink.png", {"(wink)", ";)", ";-)"});
    group("emoticon_heart.png", {"(heart)", "<3"});
    group("emoticon_kiss.png", {"(kiss)", ":*", ":-*"});
    group("emoticon_cool.png", {"(cool)", "8-)"});
    // Both letter cases are listed because the pattern built from these rows is case-sensitive.
    group("emoticon_tongue.png", {"(tongue)", ":p", ":P", ":-p", ":-P"});
    group("emoticon_surprised.png", {"(surprised)", ":o", ":O"});
    group("emoticon_angry.png", {"(angry)", "x(", "X("});
    group("emoticon_cry.png", {"(cry)", ":'("});
    group("emoticon_bored.png", {"(bored)", "|-)"});
    group("emoticon_confused.png", {"(confused)", ":S", ":s"});
    group("emoticon_embarrassed.png", {"(embarrassed)", ":$"});
    group("emoticon_brokenheart.png", {"(brokenheart)", "(u)"});
    group("emoticon_thumbsup.png", {"(thumbsup)", "(y)"});
    group("emoticon_thumbsdown.png", {"(thumbsdown)", "(n)"});
    group("velto_logo_small.png", {"(velto)"});
    // These have a single spelling and a file named after the word: "devil" gives "(devil)" and
    // "emoticon_devil.png".
    for (const char* word :
         {"devil", "angel",  "coffee", "pizza", "beer",      "drink",     "cake",
          "sun",   "moon",   "star",   "rain",  "snow",      "phone",     "music",
          "movie", "flower", "rose",   "clap",  "handshake", "muscle",    "bow",
          "wave",  "hug",    "finger", "kelmu", "rock",      "poolparty", "mooning",
          "bug",   "drunk",  "bandit", "tmi",   "fubar"}) {
      const QString w = QString::fromUtf8(word);
      out.push_back({QStringLiteral("(") + w + QStringLiteral(")"),
                     QStringLiteral("emoticon_") + w + QStringLiteral(".png")});
    }
    return out;
  }();
  return files;
}

std::optional<AnimatedEmoticon> FindAnimatedEmoticon(const QString& shortcut) {
  // Each value is x, y and the number of frames. {40, 0, 32} stands for 32 cells of 40 x 40 going
  // down from (40, 0), which end at y 1280. "(beer)" has one frame, at y 40, so it is drawn as a
  // still picture.
  static const QHash<QString, AnimatedEmoticon> table = {
      {QStringLiteral("(smile)"), {0, 0, 32}},    {QStringLiteral("(sad)"), {40, 0, 32}},
      {QStringLiteral("(wink)"), {80, 0, 32}},    {QStringLiteral("(laugh)"), {120, 0, 32}},
      {QStringLiteral("(cool)"), {160, 0, 32}},   {QStringLiteral("(surprised)"), {200, 0, 32}},
      {QStringLiteral("(crying)"), {280, 0, 32}}, {QStringLiteral("(sweat)"), {320, 0, 32}},
      {QStringLiteral("(kiss)"), {360, 0, 32}},   {QStringLiteral("(cheeky)"), {400, 0, 32}},
      {QStringLiteral("(blush)"), {440, 0, 32}},  {QStringLiteral("(sleepy)"), {480, 0, 32}},
      {QStringLiteral("(dull)"), {520, 0, 32}},   {QStringLiteral("(inlove)"), {560, 0, 32}},
      {QStringLiteral("(egrin)"), {600, 0, 32}},  {QStringLiteral("(party)"), {640, 0, 32}},
      {QStringLiteral("(beer)"), {680, 40, 1}},   {QStringLiteral("(dance)"), {720, 0, 32}},
      {QStringLiteral("(rock)"), {760, 0, 32}},   {QStringLiteral("(punch)"), {800, 0, 32}},
      {QStringLiteral("(flex)"), {840, 0, 32}},   {QStringLiteral("(highfive)"), {880, 0, 32}},
  };
  // The look-up is by exact text, and the short spellings are not keys: "(smile)" is found, ":)"
  // gives none.
  auto it = table.constFind(shortcut);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

// A place in this list does not by itself produce a button. "(speechless)" and "(wonder)" have no
// entry in FindAnimatedEmoticon, so the picker passes over them and fills at most 22 cells from
// these 24 shortcuts.
const std::vector<QString>& PickerShortcuts() {
  static const std::vector<QString> list = [] {
    std::vector<QString> out;
    for (const char* s :
         {"(smile)",  "(sad)",    "(laugh)",      "(cool)",   "(surprised)", "(wink)",
          "(crying)", "(sweat)",  "(speechless)", "(kiss)",   "(cheeky)",    "(blush)",
          "(wonder)", "(sleepy)", "(dull)",       "(inlove)", "(egrin)",     "(party)",
          "(beer)",   "(dance)",  "(rock)",       "(punch)",  "(flex)",      "(highfive)"}) {
      out.push_back(QString::fromUtf8(s));
    }
    return out;
  }();
  return list;
}

}  // namespace velto::ui
