// The settings window's logic on a real application object and main.db.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>

#include "app/activity_monitor.hpp"
#include "app/settings_actions.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "core/sign_in.hpp"
#include "media/audio/sound_cues.hpp"
#include "store/settings.hpp"

using namespace velto;

namespace {

// Runs the settings window and its actions against a real application object on a private data
// directory. The restart tests write through one object, let it go, then open a second on the same
// directory, so what the second shows can only come from disk. Between the two, the old activity
// filter has to be dropped. Windows are closed and their deferred deletes sent while the
// application object still lives. The remaining tests use one object and check the open window,
// its closing and the live values.
std::unique_ptr<app::VeltoApp> openApp(const std::filesystem::path& dir) {
  app::AppOptions options;
  options.dataDir = dir.string();
  options.withTray = false;
  return app::NewVeltoApp(options);
}

// An application object leaves its activity filter on the QApplication when it goes; drop it so
// later events in this process do not reach the freed presence state.
void dropStaleActivityFilters() {
  for (QObject* c : QCoreApplication::instance()->children())
    if (dynamic_cast<app::ActivityMonitor*>(c) != nullptr) delete c;
}

// The writes handed to the write lane so far are done.
bool settled(app::VeltoApp& a) {
  // The flag is shared with the queued job, so a job that runs after the wait has timed out still
  // writes to live memory.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // This proves the earlier writes finished only because the lane runs its jobs in the order they
  // were handed over.
  a.writeInBackground([done] { *done = true; });
  // Waiting this way keeps the event loop turning; after 5 seconds it gives false and the caller's
  // check fails.
  return QTest::qWaitFor([&] { return done->load(); }, 5000);
}

}  // namespace

class SettingsWindowTest : public QObject {
  Q_OBJECT
  std::filesystem::path dir_;

 private slots:
  void init() {
    // The process id, test and row together keep runs apart, as in
    // "velto-settings-4711-choicesSurviveARestart-loopback, sound on". Tests without rows have a
    // null tag, which must not reach the string, so their names end in a dash.
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-settings-" + std::to_string(::getpid()) + "-" + QTest::currentTestFunction() +
            "-" + (QTest::currentDataTag() != nullptr ? QTest::currentDataTag() : ""));
    std::filesystem::remove_all(dir_);
  }
  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    // A deleteLater needs an event loop to act on it and none runs between tests, so the deletions
    // are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dropStaleActivityFilters();
    std::filesystem::remove_all(dir_);
  }

  void choicesSurviveARestart_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("sound");
    // The rows take opposite sound values, so a default that happens to match one of them cannot
    // pass both.
    QTest::newRow("custom server, sound off") << "ws://10.1.2.3:9000/ws" << false;
    QTest::newRow("loopback, sound on") << "ws://localhost:8080/cable" << true;
  }
  void choicesSurviveARestart() {
    QFETCH(QString, server);
    QFETCH(bool, sound);
    {
      // The inner scope destroys this object before the second one opens the same database.
      auto first = openApp(dir_);
      QVERIFY(first);
      // Starts from the opposite value, so the check below passes only if SaveSettings really
      // changed it.
      first->Sounds->SoundEnabled = !sound;
      app::SaveSettings(*first, server.toStdString(), sound);
      QCOMPARE(QString::fromStdString(first->serverAddress()), server);
      QCOMPARE(first->Sounds->SoundEnabled.load(), sound);
    }
    dropStaleActivityFilters();
    auto second = openApp(dir_);
    QVERIFY(second);
    app::ApplyStoredSettings(*second);
    QCOMPARE(second->Sounds->SoundEnabled.load(), sound);
    // The sign-in window offers the saved server.
    QCOMPARE(QString::fromStdString(app::ReadRememberedSignIn(second->session()).server), server);
    // The settings' own keys keep their own forms.
    QCOMPARE(QString::fromStdString(
                 store::ReadSetting(second->session().db(), store::setting::kServerAddr)),
             server);
    // Sound is stored as the words "true" and "false", unlike the mesh switches, which are stored
    // as "1".
    QCOMPARE(store::ReadSetting(second->session().db(), store::setting::kSoundEnabled),
             std::string(sound ? "true" : "false"));
  }

  // An empty name stands for the system default, and the label "System Default" maps back to it.
  // ChooseMicrophone returns true only when the choice differs from the current one: default to
  // default is false, to "velto_mic" true, the same again false.
  void microphoneChoiceIsKeptAndOnlyAChangeCounts() {
    {
      auto first = openApp(dir_);
      QVERIFY(first);
      QCOMPARE(app::ChosenMicrophone(*first), std::string());
      QVERIFY(!app::ChooseMicrophone(*first, "System Default"));  // already the default
      QVERIFY(app::ChooseMicrophone(*first, "velto_mic"));
      QVERIFY(!app::ChooseMicrophone(*first, "velto_mic"));
    }
    dropStaleActivityFilters();
    auto second = openApp(dir_);
    QCOMPARE(app::ChosenMicrophone(*second), std::string("velto_mic"));
    QVERIFY(app::ChooseMicrophone(*second, "System Default"));
    QCOMPARE(app::ChosenMicrophone(*second), std::string());
  }

  // On by default; the box in the window turns it off at once (no Save needed) and the choice
  // holds after a restart, where the window shows it.
  void echoCancellationSwitchIsOnByDefaultAndKept() {
    {
      auto first = openApp(dir_);
      QVERIFY(first);
      QVERIFY(app::EchoCancellationOn(*first));
      app::showSettingsWindow(app::MakeSettingsWindowContext(*first));
      auto* box = first->OpenWindows["settings"]->findChild<QCheckBox*>("settingsEchoCancellation");
      QVERIFY(box != nullptr);
      QVERIFY(box->isChecked());
      QVERIFY(!box->accessibleName().isEmpty());
      // click() acts as a user would and emits clicked, which setChecked() does not.
      box->click();
      QVERIFY(!app::EchoCancellationOn(*first));
      first->OpenWindows["settings"]->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    dropStaleActivityFilters();
    auto second = openApp(dir_);
    QVERIFY(!app::EchoCancellationOn(*second));
    app::showSettingsWindow(app::MakeSettingsWindowContext(*second));
    auto* box = second->OpenWindows["settings"]->findChild<QCheckBox*>("settingsEchoCancellation");
    QVERIFY(box != nullptr);
    QVERIFY(!box->isChecked());
    // Clicking in the second run shows that the switch also works from off to on.
    box->click();
    QVERIFY(app::EchoCancellationOn(*second));
    second->OpenWindows["settings"]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void openingTwiceRaisesTheFirstAndCloseDiscardsEdits() {
    auto a = openApp(dir_);
    QVERIFY(a);
    app::SaveSettings(*a, "ws://localhost:8080/ws", true);
    app::showSettingsWindow(app::MakeSettingsWindowContext(*a));
    // A QPointer turns null when the window is destroyed, which is what the wait after close()
    // looks for; a raw pointer would dangle.
    QPointer<QWidget> first = a->OpenWindows["settings"];
    QVERIFY(first != nullptr);
    QCOMPARE(first->windowTitle(), QStringLiteral("Options"));
    app::showSettingsWindow(app::MakeSettingsWindowContext(*a));
    QCOMPARE(a->OpenWindows["settings"].data(), first.data());
    int options = 0;
    // The map could still hold the first window while a stray second one is on screen, so the
    // visible ones are counted too.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == "Options" && w->isVisible()) ++options;
    QCOMPARE(options, 1);

    first->findChild<QLineEdit*>("settingsServer")->setText("ws://elsewhere:1/ws");
    first->close();
    QTRY_VERIFY(first == nullptr);
    // Uses find() because operator[] would insert the very entry that has to be absent.
    QVERIFY(a->OpenWindows.find("settings") == a->OpenWindows.end());
    QCOMPARE(a->serverAddress(), std::string("ws://localhost:8080/ws"));
  }

  void meshSwitchesStartOffAndAreKeptForTheNextStart() {
    {
      auto a = openApp(dir_);
      QVERIFY(a);
      app::showSettingsWindow(app::MakeSettingsWindowContext(*a));
      QPointer<QWidget> w = a->OpenWindows["settings"];
      auto* dht = w->findChild<QCheckBox*>("settingsDhtServer");
      auto* publicName = w->findChild<QCheckBox*>("settingsPublicName");
      QVERIFY(dht != nullptr && publicName != nullptr);
      QVERIFY(!dht->isChecked() && !publicName->isChecked());
      // The privacy consequence has to be in the accessible name, so that screen reader users are
      // told it as well.
      QVERIFY(publicName->accessibleName().contains("anyone can see when you are online"));
      dht->setChecked(true);
      publicName->setChecked(true);
      QTest::mouseClick(w->findChild<QPushButton*>("settingsSave"), Qt::LeftButton);
      QTRY_VERIFY(w == nullptr);
      // Save hands its writes to the background lane; reading the database before they are done
      // would race with them.
      QVERIFY(settled(*a));
      QCOMPARE(store::ReadSetting(a->session().db(), store::setting::kMeshDhtServer),
               std::string("1"));
      // The box named settingsPublicName is stored under kMeshLegacySignal.
      QCOMPARE(store::ReadSetting(a->session().db(), store::setting::kMeshLegacySignal),
               std::string("1"));
      for (QWidget* t : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(t) != nullptr) t->close();
      // The closed windows go while the object their close handlers refer to still exists.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    auto b = openApp(dir_);
    QVERIFY(b);
    app::showSettingsWindow(app::MakeSettingsWindowContext(*b));
    QPointer<QWidget> w = b->OpenWindows["settings"];
    QVERIFY(w->findChild<QCheckBox*>("settingsDhtServer")->isChecked());
    QVERIFY(w->findChild<QCheckBox*>("settingsPublicName")->isChecked());
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void saveClosesTheWindowAndAppliesAtOnce() {
    auto a = openApp(dir_);
    QVERIFY(a);
    app::showSettingsWindow(app::MakeSettingsWindowContext(*a));
    QPointer<QWidget> w = a->OpenWindows["settings"];
    w->findChild<QLineEdit*>("settingsServer")->setText("ws://10.9.9.9:9000/ws");
    w->findChild<QCheckBox*>("settingsSound")->setChecked(false);
    QTest::mouseClick(w->findChild<QPushButton*>("settingsSave"), Qt::LeftButton);
    QTRY_VERIFY(w == nullptr);
    // The live object is checked without waiting for the write lane, since saving must take effect
    // at once.
    QCOMPARE(a->serverAddress(), std::string("ws://10.9.9.9:9000/ws"));
    QVERIFY(!a->Sounds->SoundEnabled);
    QMessageBox* notice = nullptr;
    // The notice is looked up by type among the top-level widgets, and the visibility test skips
    // boxes already closed.
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(t); box != nullptr && box->isVisible())
        notice = box;
    QVERIFY(notice != nullptr);
    QCOMPARE(notice->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(notice->text(), QStringLiteral("Settings saved successfully."));
    notice->close();
  }
};

// Supplies main() with a QApplication; the moc include below is needed because the Q_OBJECT class
// is defined in a .cpp file.
QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
