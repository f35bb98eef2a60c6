/*
 * Checks the call panel from its record to its widgets: the buttons and status for each direction
 * of call, the callbacks behind them, the pulsing halo, the colours and the duration label. Most
 * cases fill in a CallOverlay, have OverlayWindow render it into a window, then find the child
 * widgets by type or object name and click or read them. Render() has to come before status, timer
 * or root are read from the record. The window owns the rendered widgets, so its life decides
 * theirs, while the record is a separate object.
 */
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>
#include <memory>

#include "sprites/render_widget.hpp"
#include "ui/call_overlay/call_overlay.hpp"
#include "ui/call_overlay/pulse_halo.hpp"

using namespace velto::ui;
using velto::ui::test::Near;
using velto::ui::test::RenderWidget;

namespace {

// The panel inside a window of its own, as the incoming-call window holds it.
struct OverlayWindow {
  // Adding the panel to the layout makes it a child of the window. Destroying the window therefore
  // destroys the panel, its buttons and the halo too.
  explicit OverlayWindow(CallOverlay& overlay) : window(std::make_unique<QWidget>()) {
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(overlay.Render());
  }
  PulseHalo* halo() const { return window->findChild<PulseHalo*>(); }
  QPushButton* button(const char* name) const {
    return window->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  std::unique_ptr<QWidget> window;
};

}  // namespace

class CallOverlayTest : public QObject {
  Q_OBJECT
 private slots:
  void pulseAlpha_data() {
    QTest::addColumn<double>("phase");
    QTest::addColumn<int>("alpha");
    QTest::newRow("start") << 0.0 << 50;
    // The rows fit 50 + 50 * sin(phase) with the fraction dropped. At 0.1 that is 54.99, so 54 is
    // expected, where rounding would give 55.
    QTest::newRow("first step") << 0.1 << 54;
    QTest::newRow("crest") << M_PI / 2 << 100;
    QTest::newRow("trough") << 3 * M_PI / 2 << 0;
  }

  void pulseAlpha() {
    QFETCH(double, phase);
    QFETCH(int, alpha);
    QCOMPARE(PulseHalo::PulseAlpha(phase), alpha);
  }

  void pulseAlphaStaysInRange() {
    double phase = 0;
    for (int i = 0; i < 2000; ++i) {
      // The step is added up rather than multiplied out, so the phase grows over many turns and
      // lands on values between the rows of the table above.
      phase += kPulsePhaseStep;
      const int a = PulseHalo::PulseAlpha(phase);
      QVERIFY2(a >= 0 && a <= 100, qPrintable(QString::number(phase)));
    }
  }

  void buttons_data() {
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("incoming") << true << "Incoming Call"
                              << QStringList{"answerButton", "rejectButton"}
                              << QStringList{"Answer", "Reject"};
    QTest::newRow("outgoing") << false << "Calling..." << QStringList{"muteButton", "hangupButton"}
                              << QStringList{"", "Hang Up"};
  }

  void buttons() {
    QFETCH(bool, incoming);
    QFETCH(QString, status);
    QFETCH(QStringList, names);
    QFETCH(QStringList, texts);
    CallOverlay overlay{.PeerName = "alice", .IsIncoming = incoming};
    OverlayWindow w(overlay);
    QStringList shownNames, shownTexts;
    // The search covers the whole panel and both lists are compared in order, so an extra, missing
    // or rearranged button fails the row.
    for (QPushButton* b : w.window->findChildren<QPushButton*>()) {
      shownNames << b->objectName();
      shownTexts << b->text();
    }
    QCOMPARE(shownNames, names);
    QCOMPARE(shownTexts, texts);
    QVERIFY(overlay.status);
    QCOMPARE(overlay.status->text(), status);
    // The window is not shown here, so isVisible() would be false for every child. isHidden()
    // looks at the label's own state instead.
    QVERIFY(overlay.timer && overlay.timer->isHidden());
    QCOMPARE(overlay.root->parentWidget(), w.window.get());
  }

  void callbacksFire() {
    QStringList calls;
    QList<bool> mutes;
    // The callbacks write to the two lists by reference. Both lists are declared first and so
    // outlive the panels that call them.
    auto makeOverlay = [&](bool incoming) {
      return CallOverlay{.IsIncoming = incoming,
                         .OnAnswer = [&] { calls << "answer"; },
                         .OnReject = [&] { calls << "reject"; },
                         .OnHangup = [&] { calls << "hangup"; },
                         .OnMute = [&](bool m) { mutes << m; }};
    };
    CallOverlay in = makeOverlay(true);
    OverlayWindow inWindow(in);
    inWindow.button("answerButton")->click();
    inWindow.button("rejectButton")->click();

    {
      // The panel keeps its own copies: the record may go away.
      CallOverlay out = makeOverlay(false);
      OverlayWindow outWindow(out);
      // Ownership moves from the wrapper to the scoped pointer. The wrapper's window is null
      // afterwards, so the buttons below are looked up through held and not through button().
      auto* held = outWindow.window.release();
      QScopedPointer<QWidget> cleanup(held);
      // Empties the callbacks in the record. From here on, a click can reach the lists only
      // through the copies in the panel.
      out = CallOverlay{};
      held->findChild<QPushButton*>("muteButton")->click();
      held->findChild<QPushButton*>("muteButton")->click();
      held->findChild<QPushButton*>("hangupButton")->click();
    }
    QCOMPARE(calls, (QStringList{"answer", "reject", "hangup"}));
    // Two clicks on the mute button report true, then false: the panel keeps the state and passes
    // on the new value.
    QCOMPARE(mutes, (QList<bool>{true, false}));
  }

  void missingCallbacksDoNothing() {
    for (bool incoming : {true, false}) {
      CallOverlay overlay{.IsIncoming = incoming};
      OverlayWindow w(overlay);
      for (QPushButton* b : w.window->findChildren<QPushButton*>()) b->click();
      // An incoming panel has no mute button and stays unmuted. An outgoing one has had its mute
      // button clicked once, so it is muted even though no OnMute was set.
      QCOMPARE(overlay.IsMuted(), !incoming);
    }
  }

  void peerNameIsPlainText() {
    CallOverlay overlay{.PeerName = "<b>bob</b> &amp;"};
    OverlayWindow w(overlay);
    bool found = false;
    for (QLabel* l : w.window->findChildren<QLabel*>()) {
      // text() returns the raw string in either format, so finding the name proves nothing about
      // how it is drawn. The check of the format does that.
      if (l->text() == overlay.PeerName) {
        QCOMPARE(l->textFormat(), Qt::PlainText);
        found = true;
      }
    }
    QVERIFY(found);
  }

  void pulseRunsWhileShownAndStopsOnClose() {
    CallOverlay overlay{.PeerName = "carol", .IsIncoming = true};
    OverlayWindow w(overlay);
    PulseHalo* halo = w.halo();
    QVERIFY(halo);
    QCOMPARE(halo->alpha(), 0);
    QVERIFY(!halo->IsPulsing());

    w.window->show();
    // Checked before any event is processed, so showing the window must start the pulse directly.
    // The alpha in the next line needs timer ticks, hence the retrying check.
    QVERIFY(halo->IsPulsing());
    QTRY_VERIFY(halo->alpha() > 0);

    w.window->close();
    QVERIFY(!halo->IsPulsing());

    // Destroying the window takes the timer with it.
    QPointer<PulseHalo> watch = halo;
    w.window.reset();
    // The QPointer turns null when the halo is destroyed, while the plain halo pointer would still
    // hold the old address.
    QVERIFY(!watch);
  }

  void stopAnimEndsThePulseForGood() {
    CallOverlay overlay{.IsIncoming = false};
    OverlayWindow w(overlay);
    w.window->show();
    QVERIFY(w.halo()->IsPulsing());
    overlay.StopAnim();
    QVERIFY(!w.halo()->IsPulsing());
    QVERIFY(w.halo()->isHidden());
    // Hiding and showing the window would normally start the pulse again. After StopAnim() it must
    // not.
    w.window->hide();
    w.window->show();
    QVERIFY(!w.halo()->IsPulsing());
  }

  void panelColours() {
    CallOverlay overlay{.PeerName = "dave"};
    // Rendered without a window around it, the panel has no parent, so the test owns it directly.
    std::unique_ptr<QWidget> panel(overlay.Render());
    panel->resize(320, 400);
    const QImage img = RenderWidget(panel.get());
    QVERIFY(Near(img.pixelColor(4, 200), QColor(20, 20, 25, 240), 1));
    // The border stroke lies over the background on the outer two pixels.
    QVERIFY(!Near(img.pixelColor(0, 200), QColor(20, 20, 25, 240), 1));
    QVERIFY(img.pixelColor(0, 200).blue() > img.pixelColor(0, 200).red());
  }

  void startTimerShowsTheDuration() {
    CallOverlay overlay{.PeerName = "erin"};
    OverlayWindow w(overlay);
    overlay.StartTimer();
    QVERIFY(!overlay.timer->isHidden());
    // No events run between the call and this check, so StartTimer() has to set the first text
    // itself and not wait for a tick.
    QCOMPARE(overlay.timer->text(), QStringLiteral("00:00"));
  }
};

QTEST_MAIN(CallOverlayTest)
#include "call_overlay_test.moc"
