/*
 * Drives the settings dialog through its named widgets and checks what it shows and what it hands
 * back. Harness stores the completion callbacks of the scan and the microphone list instead of
 * answering them, so a test can look at the waiting state, then call the stored function and look
 * at the result. Saves and microphone changes are recorded in the same object. The dialog's
 * callbacks point into the harness, so the harness is declared first and outlives the dialog.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>
#include <functional>

#include <memory>
#include "../../support/widget_probe.hpp"

#include "ui/settings/markdown_view.hpp"
#include "ui/settings/settings_dialog.hpp"

using namespace velto::ui;

namespace {

// A dialog whose asynchronous sources stay pending until the test answers them.
struct Harness {
  // Empty until the dialog asks for a scan, and replaced by each further one. The tests call it in
  // place of the service.
  std::function<void(const QString&)> scanDone;
  int scans = 0;
  std::function<void(const QStringList&)> devicesDone;
  QStringList audioChanges;
  QString savedServer;
  // Starts as true, so that a false after saving must have come from the dialog.
  bool savedSound = true;
  int saves = 0;

  // Overwrites the scan, microphone list, audio change and save callbacks, so a test cannot supply
  // its own for these. Other fields, such as Microphone or OnTestAudio, pass through as given.
  std::unique_ptr<QWidget> open(SettingsProps p = {}) {
    p.Sentinel.GetDiagnosticSummaries = [this](std::function<void(const QString&)> done) {
      ++scans;
      scanDone = std::move(done);
    };
    p.ListMicrophones = [this](std::function<void(const QStringList&)> done) {
      devicesDone = std::move(done);
    };
    p.OnAudioChange = [this](const QString& d) { audioChanges << d; };
    p.OnSave = [this](const QString& s, bool sound) {
      ++saves;
      savedServer = s;
      savedSound = sound;
    };
    std::unique_ptr<QWidget> w(NewSettingsDialog(std::move(p)));
    w->resize(500, 400);
    w->show();
    return w;
  }
};

template <typename T>
T* child(const std::unique_ptr<QWidget>& w, const char* name) {
  return w->findChild<T*>(QString::fromLatin1(name));
}

// Walks each text fragment of each block, since bold is a property of a fragment and one block can
// mix weights.
bool anyBold(const QTextDocument* doc) {
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().fontWeight() > QFont::Normal) return true;
  return false;
}

}  // namespace

class SettingsDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void tabsInOrder() {
    Harness h;
    auto w = h.open();
    auto* tabs = w->findChild<QTabWidget*>();
    QVERIFY(tabs != nullptr);
    const QStringList expected{"General", "Audio & Video", "Privacy", "Sentinel"};
    // Checked before the loop, because a failed comparison leaves the test and so keeps the index
    // within the expected list.
    QCOMPARE(tabs->count(), expected.size());
    // A literal "&" is written "&&" in a tab title.
    for (int i = 0; i < tabs->count(); ++i)
      QCOMPARE(tabs->tabText(i).replace("&&", "&"), expected[i]);
  }

  void saveHandsOverTheFieldsAsTyped() {
    Harness h;
    SettingsProps p;
    p.ServerAddr = "ws://localhost:8080/cable";
    p.SoundEnabled = true;
    auto w = h.open(p);
    auto* server = child<QLineEdit>(w, "settingsServer");
    QCOMPARE(server->text(), QStringLiteral("ws://localhost:8080/cable"));
    server->setText("  ws://10.0.0.5:9000/ws ");
    child<QCheckBox>(w, "settingsSound")->setChecked(false);
    QTest::mouseClick(child<QPushButton>(w, "settingsSave"), Qt::LeftButton);
    QCOMPARE(h.saves, 1);
    // The surrounding spaces must arrive too: the dialog passes the text on without trimming it.
    QCOMPARE(h.savedServer, QStringLiteral("  ws://10.0.0.5:9000/ws "));
    QCOMPARE(h.savedSound, false);
  }

  void reportIsMarkdownButNeverHtml_data() {
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("shownLiterally");
    // The cases cover tags within a line and tags that open a block, which Markdown parsers handle
    // by separate rules.
    QTest::newRow("inline tag") << "Endpoint: <b>1.2.3.4</b>"
                                << "<b>1.2.3.4</b>";
    QTest::newRow("image") << "<img src=\"file:///etc/passwd\">"
                           << "<img src=";
    QTest::newRow("block") << "<div style=\"color:red\">x</div>"
                           << "<div style=";
    QTest::newRow("script") << "ok\n\n<script>alert(1)</script>"
                            << "<script>";
  }
  void reportIsMarkdownButNeverHtml() {
    QFETCH(QString, report);
    QFETCH(QString, shownLiterally);
    Harness h;
    auto w = h.open();
    QTest::mouseClick(child<QPushButton>(w, "settingsScan"), Qt::LeftButton);
    QVERIFY(h.scanDone);
    // Answers the scan directly, so the report is in place when the call returns.
    h.scanDone(report);
    auto* view = child<MarkdownView>(w, "settingsReport");
    QVERIFY(!view->isHidden());
    QVERIFY2(view->toPlainText().contains(shownLiterally), qPrintable(view->toPlainText()));
    // If the bold tag of the first row were interpreted, its text would get a heavier weight here.
    QVERIFY(!anyBold(view->document()));
    // Literal text is escaped as "&lt;img" in the HTML output, so "<img" would appear only for a
    // real image element.
    QVERIFY(!view->toHtml().contains("<img"));
  }

  void reportMarkdownIsRendered() {
    Harness h;
    auto w = h.open();
    QTest::mouseClick(child<QPushButton>(w, "settingsScan"), Qt::LeftButton);
    h.scanDone("System: **DEGRADED**");
    auto* view = child<MarkdownView>(w, "settingsReport");
    // The asterisks are gone from the text and reappear as a bold fragment, which shows that
    // Markdown itself is still applied.
    QCOMPARE(view->toPlainText(), QStringLiteral("System: DEGRADED"));
    QVERIFY(anyBold(view->document()));
  }

  void scanShowsBusyAndASecondScanReplacesTheReport() {
    Harness h;
    auto w = h.open();
    auto* scan = child<QPushButton>(w, "settingsScan");
    auto* busy = child<QProgressBar>(w, "settingsScanBusy");
    auto* view = child<MarkdownView>(w, "settingsReport");
    // isHidden() asks only for the widget's own flag. isVisible() would also be false whenever the
    // tab page around it is not the current one.
    QVERIFY(view->isHidden());
    QTest::mouseClick(scan, Qt::LeftButton);
    QVERIFY(!busy->isHidden());
    QVERIFY(!scan->isEnabled());  // a second audit waits for the first
    h.scanDone("first report");
    QVERIFY(busy->isHidden());
    QVERIFY(scan->isEnabled());
    QTest::mouseClick(scan, Qt::LeftButton);
    h.scanDone("second report");
    // The second click counts only because the first answer enabled the button again.
    QCOMPARE(h.scans, 2);
    QCOMPARE(view->toPlainText(), QStringLiteral("second report"));
  }

  void scanAnswerAfterTheDialogClosedIsDropped() {
    Harness h;
    auto w = h.open();
    QTest::mouseClick(child<QPushButton>(w, "settingsScan"), Qt::LeftButton);
    QPointer<QWidget> dialog = w.get();
    // Destroys the dialog while the harness still holds the scan's completion callback.
    w.reset();
    QVERIFY(dialog.isNull());
    // The callback outlives the dialog, so it must not touch the destroyed widgets or bring up a
    // window for the late report.
    h.scanDone("late report");
    QCoreApplication::processEvents();
    QVERIFY(!velto::testing::ShownAnywhere("late report"));
    QCOMPARE(velto::testing::VisibleWindows(), 0);
  }

  void microphoneListReportsOnlyTheUsersPicks() {
    Harness h;
    SettingsProps p;
    p.Microphone = "velto_mic";
    auto w = h.open(p);
    auto* mic = child<QComboBox>(w, "settingsMicrophone");
    // The stored name is not shown until the list has arrived and is known to contain it.
    QCOMPARE(mic->currentText(), QStringLiteral("System Default"));
    QVERIFY(h.devicesDone);
    h.devicesDone({"alsa_input.usb", "velto_mic"});
    // Two devices plus the System Default entry, which stays at index 0.
    QCOMPARE(mic->count(), 3);
    QCOMPARE(mic->itemText(0), QStringLiteral("System Default"));
    QCOMPARE(mic->currentText(), QStringLiteral("velto_mic"));  // the stored choice
    QVERIFY(h.audioChanges.isEmpty());                          // filling is no switch
    mic->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt reserves for a user's choice, so the
    // test sends it by hand.
    emit mic->activated(1);
    QCOMPARE(h.audioChanges.last(), QStringLiteral("alsa_input.usb"));
  }

  void testAudioShowsBusyThenTheLevel() {
    Harness h;
    SettingsProps p;
    QString testedWith;
    std::function<void(double, const QString&)> done;
    p.OnTestAudio = [&](const QString& d, std::function<void(double, const QString&)> cb) {
      testedWith = d;
      done = std::move(cb);
    };
    auto w = h.open(p);
    auto* test = child<QPushButton>(w, "settingsTestAudio");
    auto* level = child<QProgressBar>(w, "settingsMicLevel");
    QTest::mouseClick(test, Qt::LeftButton);
    // With no stored microphone, the test callback receives the System Default label itself.
    QCOMPARE(testedWith, QStringLiteral("System Default"));
    QVERIFY(!level->isHidden());
    // A progress bar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // share.
    QCOMPARE(level->maximum(), 0);  // indeterminate while recording
    done(0.42, QString());
    QCOMPARE(level->maximum(), 100);
    // The level arrives as a fraction and is shown in percent: 0.42 becomes 42 of 100.
    QCOMPARE(level->value(), 42);
    QVERIFY(test->isEnabled());
    QTest::mouseClick(test, Qt::LeftButton);
    // A non-empty error text takes precedence over the level: the bar is hidden and the message is
    // shown instead.
    done(0, "sound server: no answer");
    QVERIFY(level->isHidden());
    auto* problem = w->findChild<QLabel*>("settingsMicProblem");
    QCOMPARE(problem->text(), QStringLiteral("sound server: no answer"));
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
