#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>
#include <QtTest>
#include <filesystem>

#include "app/activity_monitor.hpp"
#include "app/velto_app.hpp"
#include "app/windows/about_windows.hpp"
#include "ui/about/about_window.hpp"
#include "ui/settings/markdown_view.hpp"

using namespace velto;

namespace {

QList<QWidget*> visibleWindows(const QString& title) {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) out << w;
  return out;
}

// An application object leaves its activity filter on the QApplication when it goes; drop it so
// later events in this process do not reach the freed presence state.
void dropStaleActivityFilters() {
  for (QObject* c : QCoreApplication::instance()->children())
    if (dynamic_cast<app::ActivityMonitor*>(c) != nullptr) delete c;
}

}  // namespace

class AboutTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  }

  void eachCallOpensAnotherAboutWindow() {
    app::showAboutDialog();
    app::showAboutDialog();
    const auto windows = visibleWindows(QString::fromUtf8("About Velto™"));
    QCOMPARE(windows.size(), 2);
    QWidget* w = windows.first();
    QCOMPARE(w->size(), QSize(350, 400));
    QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable
    auto* text = w->findChild<ui::MarkdownView*>("aboutText");
    QVERIFY(text->toPlainText().contains("Version: 1.0.0-Forensic (Mesh-Ready)"));
    QVERIFY(!text->toPlainText().contains("**"));  // rendered, not shown as source
  }

  void missingLogoLeavesTheWindowUsable() {
    std::unique_ptr<QWidget> w(ui::NewAboutWindow({"/nonexistent/logo.png", "# Title"}));
    w->show();
    QCOMPARE(w->findChild<ui::MarkdownView*>("aboutText")->toPlainText(), QStringLiteral("Title"));
  }

  void addCreditAnnouncesTheApiAndClosesAfterTheNotice_data() {
    QTest::addColumn<QString>("amount");
    QTest::newRow("default") << QString();
    QTest::newRow("other") << "$25.00";
  }
  void addCreditAnnouncesTheApiAndClosesAfterTheNotice() {
    QFETCH(QString, amount);
    const auto dir =
        std::filesystem::temp_directory_path() / ("velto-about-" + std::to_string(::getpid()));
    app::AppOptions options;
    options.dataDir = dir.string();
    options.withTray = false;
    auto a = app::NewVeltoApp(options);
    QVERIFY(a);
    app::ShowBuyCreditDialog([&] { return a->session().infra().API; });
    QPointer<QWidget> credit = visibleWindows("Velto Credit").value(0);
    QVERIFY(credit != nullptr);
    for (QRadioButton* r : credit->findChildren<QRadioButton*>()) {
      if (amount.isEmpty() && r->text() == "$10.00") QVERIFY(r->isChecked());
      if (r->text() == amount) r->setChecked(true);
    }
    QTest::mouseClick(credit->findChild<QPushButton*>("creditAdd"), Qt::LeftButton);
    auto* notice = credit->findChild<QMessageBox*>();
    QVERIFY(notice != nullptr);
    QCOMPARE(notice->windowTitle(), QStringLiteral("Velto API"));
    QCOMPARE(notice->text(),
             QString::fromStdString("Connecting to " + a->session().infra().API + "..."));
    notice->accept();
    QTRY_VERIFY(credit == nullptr);
    a.reset();
    dropStaleActivityFilters();
    std::filesystem::remove_all(dir);
  }
};

QTEST_MAIN(AboutTest)
#include "about_windows_test.moc"
