// The UI events queue on a real event loop: posts from any thread reach the subscribers in one
// batch per turn, in order; a flood collapses; a queue that goes drops what it still held.
#include <QCoreApplication>
#include <QtTest>
#include <memory>
#include <thread>
#include <vector>

#include "app/ui_events.hpp"

using namespace velto;
using app::UiEvent;
using app::UiEventBatch;

namespace {

app::UnreadChanged* unreadOf(UiEvent& e) {
  return std::get_if<app::UnreadChanged>(&e);
}

}  // namespace

class UiEventsTest : public QObject {
  Q_OBJECT

 private slots:
  void postsFromManyThreadsArriveInOneBatchInTheirOrder() {
    app::UiEvents events;
    std::vector<UiEventBatch> batches;
    app::Subscription s =
        events.delivered.subscribe([&](const UiEventBatch& b) { batches.push_back(b); });
    int pacedEvents = 0;
    app::Subscription p = events.deliveredPaced.subscribe(
        [&](const UiEventBatch& b) { pacedEvents += int(b.size()); });
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&events, t] {
        for (int i = 0; i < kEach; ++i)
          events.post(app::UnreadChanged{std::to_string(t) + ":" + std::to_string(i)});
      });
    for (auto& t : threads) t.join();
    QVERIFY(batches.empty());  // nothing before the UI thread's next turn
    QCoreApplication::processEvents();
    QCOMPARE(int(batches.size()), 1);
    QCOMPARE(int(batches[0].size()), kThreads * kEach);
    std::vector<int> next(kThreads, 0);
    for (UiEvent& e : batches[0]) {
      auto* unread = unreadOf(e);
      QVERIFY(unread);
      const auto colon = unread->chat.find(':');
      const int t = std::stoi(unread->chat.substr(0, colon));
      QCOMPARE(std::stoi(unread->chat.substr(colon + 1)), next[size_t(t)]++);
    }
    // Later posts make a later batch, not a repeat of this one.
    events.post(app::ContactChanged{"bob"});
    QTRY_COMPARE(int(batches.size()), 2);
    QCOMPARE(int(batches[1].size()), 1);
    QVERIFY(std::holds_alternative<app::ContactChanged>(batches[1][0]));
    // The paced channel carries the same changes, each once.
    QTRY_COMPARE(pacedEvents, kThreads * kEach + 1);
  }

  void aFloodCollapsesIntoOneStaleMark() {
    app::UiEvents events;
    std::vector<UiEventBatch> batches;
    app::Subscription s =
        events.delivered.subscribe([&](const UiEventBatch& b) { batches.push_back(b); });
    for (std::size_t i = 0; i < app::UiEvents::kMaxQueued + 10; ++i)
      events.post(app::UnreadChanged{"bob"});
    events.flush();
    QCOMPARE(int(batches.size()), 1);
    QCOMPARE(int(batches[0].size()), 1);
    QVERIFY(std::holds_alternative<app::ViewsStale>(batches[0][0]));
    // Afterwards events are events again.
    events.post(app::UnreadChanged{"bob"});
    events.flush();
    QVERIFY(unreadOf(batches.back()[0]));
  }

  void whatIsQueuedWhenTheQueueGoesIsDropped() {
    int delivered = 0;
    {
      auto events = std::make_unique<app::UiEvents>();
      events->delivered.subscribeForever([&](const UiEventBatch&) { ++delivered; });
      events->post(app::UnreadChanged{"bob"});
    }
    QCoreApplication::processEvents();
    QCOMPARE(delivered, 0);
  }

  void anEndedSubscriptionHearsNothingMore() {
    app::UiEvents events;
    int first = 0, second = 0;
    app::Subscription a = events.delivered.subscribe([&](const UiEventBatch&) { ++first; });
    app::Subscription b = events.delivered.subscribe([&](const UiEventBatch&) {
      ++second;
      a.reset();  // one subscriber going while the batch is handed out
    });
    events.post(app::UnreadChanged{"bob"});
    events.flush();
    events.post(app::UnreadChanged{"bob"});
    events.flush();
    QCOMPARE(first, 1);
    QCOMPARE(second, 2);
  }
};

QTEST_GUILESS_MAIN(UiEventsTest)
#include "ui_events_test.moc"
