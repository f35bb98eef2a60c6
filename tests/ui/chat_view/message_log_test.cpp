// Older pages of a long history go in front without moving what the reader sees.
#include <QLabel>
#include <QScrollBar>
#include <QtTest>

#include "ui/chat_view/message_log.hpp"

using namespace velto::ui;

namespace {

std::vector<LogEntry> page(int from, int to) {
  std::vector<LogEntry> entries;
  for (int i = from; i < to; ++i) entries.push_back({"bob", QString("m%1").arg(i), false});
  return entries;
}

QString bodyAt(MessageLog& log, int index) {
  QList<QLabel*> labels = log.bubbleAt(index)->findChildren<QLabel*>();
  return labels.value(1) ? labels.value(1)->text() : QString();
}

}  // namespace

class MessageLogTest : public QObject {
  Q_OBJECT
 private slots:
  void pagesKeepOrderAndPosition() {
    MessageLog log(nullptr);
    log.resize(400, 300);
    int asked = 0;
    int next = 100;  // rows 0..99 exist; the newest page is 80..99
    log.OnNearTop = [&] {
      ++asked;
      const int from = std::max(0, next - 20);
      log.prepend(page(from, next));
      next = from;
    };
    log.prepend(page(80, 100));
    next = 80;
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QScrollBar* bar = log.verticalScrollBar();
    QTRY_COMPARE(bar->value(), bar->maximum());  // opens on the newest message

    while (next > 0) {
      QWidget* anchor = log.bubbleAt(0);
      bar->setValue(bar->minimum());
      const int seenAt = anchor->mapTo(log.viewport(), QPoint()).y();
      QTRY_VERIFY(log.bubbleAt(0) != anchor);
      // The bubble that was first stays where the reader saw it.
      QCOMPARE(anchor->mapTo(log.viewport(), QPoint()).y(), seenAt);
    }
    bar->setValue(bar->minimum());
    QTest::qWait(20);
    QCOMPARE(asked, 5);  // four pages, then one empty answer ends the asking
    QTRY_COMPARE(log.count(), 100);
    for (int i = 0; i < 100; ++i) QCOMPARE(bodyAt(log, i), QString("m%1").arg(i));
  }

  void transferRowsSitAmongTheBubblesInOrder() {
    MessageLog log(nullptr);
    log.append({"bob", "before", false});
    auto* row = new QLabel("row");
    log.appendWidget(row);
    log.append({"bob", "after", false});
    log.prepend(page(0, 2));
    QCOMPARE(log.count(), 5);
    QCOMPARE(log.bubbleAt(3), static_cast<QWidget*>(row));
    QCOMPARE(bodyAt(log, 2), QString("before"));
    QCOMPARE(bodyAt(log, 4), QString("after"));
  }
};

QTEST_MAIN(MessageLogTest)
#include "message_log_test.moc"
