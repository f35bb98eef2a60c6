// Message bodies as widget rows, and how own and other bubbles differ.
#include <QLabel>
#include <QtTest>
#include <memory>

#include "sprites/render_widget.hpp"
#include "sprites/synthetic_sheet.hpp"
#include "ui/bubbles/message_bubble.hpp"
#include "ui/bubbles/rich_text.hpp"
#include "ui/emoticons/animated_emoji.hpp"

using namespace velto::ui;

namespace {

// Each call builds a new slicer, so the rows of a table share no sheet.
SlicerPtr sheet() {
  return std::make_shared<const AeroSlicer>(test::SyntheticSheet());
}

// "t:<text>" for a label, "e:<shortcut>" for an emoticon.
QStringList describe(const std::vector<QWidget*>& pieces) {
  // One entry comes out for each piece, in order. An unknown widget type becomes "?" rather than
  // being skipped, so it still breaks the comparison.
  QStringList out;
  for (QWidget* w : pieces) {
    if (auto* e = dynamic_cast<AnimatedEmoji*>(w)) {
      out << "e:" + e->shortcut();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      out << "t:" + l->text();
    } else {
      out << "?";
    }
  }
  return out;
}

}  // namespace

class BubblesTest : public QObject {
  Q_OBJECT
 private slots:
  void pieces_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("withSheet");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("text around an emoticon")
        << "hi (smile) there" << true << QStringList{"t:hi ", "e:(smile)", "t: there"};
    // The splitter knows this shortcut, but there is no animation for it, so its characters are
    // shown in a label.
    QTest::newRow("shortcut without animation") << ":)" << true << QStringList{"t::)"};
    QTest::newRow("picker-only shortcut") << "(party)" << true << QStringList{"t:(party)"};
    QTest::newRow("empty body") << "" << true << QStringList{"t:"};
    // A missing sheet doesn't change where the body is cut. The shortcut remains a piece of its
    // own, which gives two labels and not one joined "hi (smile)".
    QTest::newRow("no sheet") << "hi (smile)" << false << QStringList{"t:hi ", "t:(smile)"};
    QTest::newRow("line breaks stay in the label")
        << "one\ntwo" << true << QStringList{"t:one\ntwo"};
    QTest::newRow("markup is text") << "<b>x</b>" << true << QStringList{"t:<b>x</b>"};
  }

  void pieces() {
    QFETCH(QString, body);
    QFETCH(bool, withSheet);
    QFETCH(QStringList, expected);
    // The pieces come back without a parent, so the test deletes each one. describe() has to read
    // them before that loop runs.
    auto pieces = parseRichText(body, withSheet ? sheet() : nullptr);
    QCOMPARE(describe(pieces), expected);
    for (QWidget* w : pieces) {
      if (auto* e = dynamic_cast<AnimatedEmoji*>(w)) {
        QVERIFY(e->minimumSize().width() >= kBubbleEmojiSize);
        QVERIFY(e->minimumSize().height() >= kBubbleEmojiSize);
      }
      if (auto* l = qobject_cast<QLabel*>(w)) QCOMPARE(l->textFormat(), Qt::PlainText);
      delete w;
    }
  }

  void longBodyIsOneUnwrappedLine() {
    auto pieces = parseRichText(QString(500, 'a'), sheet());
    QCOMPARE(pieces.size(), size_t(1));
    auto* label = qobject_cast<QLabel*>(pieces[0]);
    QVERIFY(label && !label->wordWrap());
    // A wrapped body of 500 letters would be many lines tall. The limit of three font heights
    // leaves room for margins around a single line.
    QVERIFY(label->sizeHint().height() < 3 * label->fontMetrics().height());
    delete label;
  }

  void mineAndOtherDifferOnlyInColour() {
    QWidget* mine = NewMessageBubble("ann", "hello", true, nullptr);
    QWidget* other = NewMessageBubble("bob", "hello", false, nullptr);
    QCOMPARE(mine->sizeHint().height(), other->sizeHint().height());
    // Both bubbles get the same width, so x = 3 and x = 296 lie equally far from the two edges of
    // the 300 pixels.
    mine->resize(300, mine->sizeHint().height());
    other->resize(300, other->sizeHint().height());
    QImage a = test::RenderWidget(mine), b = test::RenderWidget(other);
    // Left edge of the gradient, clear of border and text.
    QVERIFY(test::Near(a.pixelColor(3, a.height() - 3), QColor(210, 235, 250), 3));
    QVERIFY(test::Near(b.pixelColor(3, b.height() - 3), QColor(235, 235, 235), 3));
    // Right end of the gradient. Red rises from 210 to 225 in the own bubble and from 235 to 248
    // in the other one, well beyond the tolerance of 3, so a flat fill can't pass at both ends.
    QVERIFY(test::Near(a.pixelColor(296, a.height() - 3), QColor(225, 245, 255), 3));
    QVERIFY(test::Near(b.pixelColor(296, b.height() - 3), QColor(248, 248, 248), 3));
    auto* sender = other->findChild<QLabel*>("bubbleSender");
    QVERIFY(sender && sender->font().bold());
    QCOMPARE(sender->textFormat(), Qt::PlainText);
    delete mine;
    delete other;
  }
};

QTEST_MAIN(BubblesTest)
#include "bubbles_test.moc"
