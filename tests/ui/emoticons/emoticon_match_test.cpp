/*
 * Tests how a message body is cut into text runs and emoticon shortcuts, without any widgets. Most
 * cases pass a body to SplitRichText and compare the pieces, flattened to strings by describe(),
 * with an expected list. The custom cases first build a pattern from their own shortcuts with
 * BuildEmoticonPatternText and split with that. Joined together, the pieces of each row give back
 * the body, so no character is lost or added.
 */
#include <QtTest>

#include "ui/emoticons/emoticon_pattern.hpp"
#include "ui/emoticons/emoticon_tables.hpp"
#include "ui/emoticons/rich_text_split.hpp"

using namespace velto::ui;

namespace {

// "T:" marks a text run, "E:" a matched shortcut.
QStringList describe(const std::vector<RichTextPiece>& pieces) {
  QStringList out;
  for (const RichTextPiece& p : pieces) {
    out << (p.kind == RichTextPiece::Kind::Text ? QStringLiteral("T:") : QStringLiteral("E:")) +
               p.text;
  }
  return out;
}

}  // namespace

class EmoticonMatchTest : public QObject {
  Q_OBJECT
 private slots:
  void split_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("pieces");

    QTest::newRow("text around") << "hi (smile) there"
                                 << QStringList{"T:hi ", "E:(smile)", "T: there"};
    // A body that is all shortcut gives no empty text runs around it. In the expected string, "E:"
    // is the mark and ":)" the shortcut.
    QTest::newRow("short form alone") << ":)" << QStringList{"E::)"};
    QTest::newRow("picker-only shortcut") << "(party)" << QStringList{"T:(party)"};
    // An empty body is the one case here that gives an empty run, so there is still one piece to
    // show.
    QTest::newRow("empty") << "" << QStringList{"T:"};
    QTest::newRow("no emoticons") << "just words, no faces"
                                  << QStringList{"T:just words, no faces"};
    QTest::newRow("adjacent") << ":-)(smile)" << QStringList{"E::-)", "E:(smile)"};
    QTest::newRow("adjacent short forms") << ":):(;)" << QStringList{"E::)", "E::(", "E:;)"};
    QTest::newRow("longest at a position") << ":-(" << QStringList{"E::-("};
    QTest::newRow("upper X") << "X(" << QStringList{"E:X("};
    QTest::newRow("lower x") << "x(" << QStringList{"E:x("};
    // "X(" is a shortcut, but here a colon stands between the two characters, so the X stays text
    // and ":(" matches after it.
    QTest::newRow("X then :(") << "X:(" << QStringList{"T:X", "E::("};
    QTest::newRow("case-sensitive word") << "(SMILE) :d" << QStringList{"T:(SMILE) :d"};
    QTest::newRow("regex characters")
        << "a:$b|-)c:*d:'(e"
        << QStringList{"T:a", "E::$", "T:b", "E:|-)", "T:c", "E::*", "T:d", "E::'(", "T:e"};
    // The outer parentheses belong to no shortcut and stay as text on both sides.
    QTest::newRow("nested parentheses") << "((smile))" << QStringList{"T:(", "E:(smile)", "T:)"};
    QTest::newRow("half a shortcut") << "(smil :- 8-" << QStringList{"T:(smil :- 8-"};
    QTest::newRow("line breaks stay in runs")
        << "one\n(heart)\ntwo" << QStringList{"T:one\n", "E:(heart)", "T:\ntwo"};
    QTest::newRow("non-Latin text")
        << "привет <3 日本" << QStringList{"T:привет ", "E:<3", "T: 日本"};
    QTest::newRow("long plain body")
        << QString(500, QLatin1Char('a')) << QStringList{"T:" + QString(500, QLatin1Char('a'))};
  }

  void split() {
    QFETCH(QString, body);
    QFETCH(QStringList, pieces);
    QCOMPARE(describe(SplitRichText(body)), pieces);
  }

  void everyShortcutMatchesWhole() {
    // Quoting must hold for every shortcut, whatever regex characters it has.
    for (const EmoticonFile& e : EmoticonFiles()) {
      // The leading space must come out as a run of its own. A shortcut cut short by one of its
      // own prefixes would give other pieces and fail.
      QCOMPARE(describe(SplitRichText(QStringLiteral(" ") + e.shortcut)),
               (QStringList{"T: ", "E:" + e.shortcut}));
    }
  }

  void customPattern_data() {
    QTest::addColumn<QStringList>("shortcuts");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("pieces");

    // Listed shortest first, so only the ordering by length lets the longest win.
    const QStringList prefixes{"a", "ab", "abc"};
    QTest::newRow("longest wins") << prefixes << "abc" << QStringList{"E:abc"};
    // The longest match is chosen afresh at each position: "abc" at 0, then "ab" at 3, then the
    // space as text and "a" at the end.
    QTest::newRow("longest, then the rest")
        << prefixes << "abcab a" << QStringList{"E:abc", "E:ab", "T: ", "E:a"};
    QTest::newRow("falls back to shorter") << prefixes << "abd" << QStringList{"E:ab", "T:d"};

    const QStringList special{"a.b", "c*", "(x|y)", "[z]", "^", "$", "\\"};
    // An unquoted dot would match the x as well and turn "axb" into an emoticon.
    QTest::newRow("dot is literal") << special << "axb a.b" << QStringList{"T:axb ", "E:a.b"};
    // Read as a regex, c* would take the whole of "ccc", which must stay text.
    QTest::newRow("star is literal") << special << "ccc c*" << QStringList{"T:ccc ", "E:c*"};
    QTest::newRow("bar is literal") << special << "x (x|y)" << QStringList{"T:x ", "E:(x|y)"};
    QTest::newRow("brackets are literal") << special << "z[z]" << QStringList{"T:z", "E:[z]"};
    QTest::newRow("anchors and backslash")
        << special << "1^2$3\\" << QStringList{"T:1", "E:^", "T:2", "E:$", "T:3", "E:\\"};
  }

  void customPattern() {
    QFETCH(QStringList, shortcuts);
    QFETCH(QString, body);
    QFETCH(QStringList, pieces);
    const QRegularExpression re(
        BuildEmoticonPatternText(std::vector<QString>(shortcuts.begin(), shortcuts.end())));
    // An invalid pattern matches nothing, which would look like a plain text result below, so it
    // is reported here with its own error.
    QVERIFY2(re.isValid(), qPrintable(re.errorString()));
    QCOMPARE(describe(SplitRichText(body, re)), pieces);
  }

  void patternIsShareableAcrossThreads() {
    // Bodies are split on the dispatcher's thread as well as the UI thread.
    QList<QThread*> threads;
    QAtomicInt failures = 0;
    for (int t = 0; t < 4; ++t) {
      threads << QThread::create([&failures] {
        for (int i = 0; i < 500; ++i) {
          // The four pieces are "a ", "(smile)", " b " and ":)". Threads only count failures, in
          // an atomic, and the test's own thread judges the total once they have all finished.
          if (SplitRichText(QStringLiteral("a (smile) b :)")).size() != 4) failures.ref();
        }
      });
      threads.back()->start();
    }
    for (QThread* t : threads) {
      // A QThread must not be destroyed while it is still running, so each is waited for first.
      t->wait();
      delete t;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
  }
};

// No widget is created here, so the test runs without a GUI application or a display.
QTEST_GUILESS_MAIN(EmoticonMatchTest)
#include "emoticon_match_test.moc"
