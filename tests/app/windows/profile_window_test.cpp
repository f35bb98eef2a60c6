// The profile editor and its window logic on a real application object and main.db.
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/activity_monitor.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/profile_window.hpp"
#include "protocol/vuruz_message.hpp"
#include "store/accounts.hpp"
#include "ui/profile/profile_editor.hpp"

using namespace velto;

namespace {

// Every envelope the application object sends.
class CapturingTap {
 public:
  void take(const protocol::VuruzMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    payloads.push_back(protocol::EncodeJson(m));
    cv.notify_all();
  }
  std::optional<protocol::VuruzMessage> waitFor(const std::string& type) {
    std::unique_lock<std::mutex> lock(mu);
    for (std::size_t seen = 0;; ++seen) {
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return payloads.size() > seen; }))
        return std::nullopt;
      auto decoded = protocol::DecodeJson(payloads[seen]);
      if (decoded.message && decoded.message->Type == type) return *decoded.message;
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
};

// An application object leaves its activity filter on the QApplication when it goes; drop it so
// later events in this process do not reach the freed presence state.
void dropStaleActivityFilters() {
  for (QObject* c : QCoreApplication::instance()->children())
    if (dynamic_cast<app::ActivityMonitor*>(c) != nullptr) delete c;
}

}  // namespace

class ProfileTest : public QObject {
  Q_OBJECT
  std::filesystem::path dir_;
  std::unique_ptr<app::VeltoApp> app_;
  std::shared_ptr<CapturingTap> sent_;
  int sidebarRefreshes_ = 0;

 private slots:
  void init() {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-profile-" + std::to_string(::getpid()) + "-" + QTest::currentTestFunction() +
            "-" + (QTest::currentDataTag() != nullptr ? QTest::currentDataTag() : ""));
    std::filesystem::remove_all(dir_);
    app::AppOptions options;
    options.dataDir = dir_.string();
    options.withTray = false;
    app_ = app::NewVeltoApp(options);
    QVERIFY(app_);
    app_->setUsername("alice");
    sent_ = std::make_shared<CapturingTap>();
    app_->session().setOutboundTap(
        [tap = sent_](const protocol::VuruzMessage& m) { tap->take(m); });
    sidebarRefreshes_ = 0;
    app_->Shell.refreshSidebar.subscribeForever([this] { ++sidebarRefreshes_; });
    const std::uint8_t key[32] = {};
    store::StoreKeyPair(app_->session().db(), "alice", key, key);  // the user's Accounts row
    store::UpdateAccountProfile(app_->session().db(), "alice", "Alice A.", "Out for lunch");
  }
  void cleanup() {
    // The windows go before the application object their close handlers refer to.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.reset();
    dropStaleActivityFilters();
    std::filesystem::remove_all(dir_);
  }

  void saveAnnouncesTheMoodAndWritesTheAccount_data() {
    QTest::addColumn<QString>("mood");
    QTest::addColumn<QString>("displayName");
    QTest::newRow("both changed") << "Coding  "
                                  << " Alice Archer";
    QTest::newRow("empty mood") << ""
                                << "Alice A.";
    QTest::newRow("only the name") << "Out for lunch"
                                   << "Ally";
  }
  void saveAnnouncesTheMoodAndWritesTheAccount() {
    QFETCH(QString, mood);
    QFETCH(QString, displayName);
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    QPointer<QWidget> w = app_->OpenWindows["profile_me"];
    QVERIFY(w != nullptr);
    QCOMPARE(w->windowTitle(), QStringLiteral("Profile: alice"));
    auto* moodEntry = w->findChild<QLineEdit*>("profileMood");
    auto* nameEntry = w->findChild<QLineEdit*>("profileDisplayName");
    QCOMPARE(moodEntry->text(), QStringLiteral("Out for lunch"));
    QCOMPARE(nameEntry->text(), QStringLiteral("Alice A."));
    moodEntry->setText(mood);
    nameEntry->setText(displayName);
    QTest::mouseClick(w->findChild<QPushButton*>("profileSave"), Qt::LeftButton);

    auto sent = sent_->waitFor("status_update");
    QVERIFY(sent.has_value());
    QCOMPARE(QString::fromStdString(sent->Sender), QStringLiteral("alice"));
    QCOMPARE(QString::fromStdString(sent->Body), mood);  // as typed, not trimmed
    QCOMPARE(QString::fromStdString(app_->Main.mood), mood);
    // Written off the UI thread.
    auto stored = [this] { return store::QueryAccountProfile(app_->session().db(), "alice"); };
    QTRY_VERIFY(QString::fromStdString(stored().fullName) == displayName &&
                QString::fromStdString(stored().mood) == mood);
    QCOMPARE(sidebarRefreshes_, 1);
    QTRY_VERIFY(w == nullptr);
    QVERIFY(app_->OpenWindows.find("profile_me") == app_->OpenWindows.end());
  }

  void openingTwiceRaisesTheFirst() {
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    QWidget* first = app_->OpenWindows["profile_me"];
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    QCOMPARE(app_->OpenWindows["profile_me"].data(), first);
    int profiles = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == "Profile: alice" && w->isVisible()) ++profiles;
    QCOMPARE(profiles, 1);
  }

  void meshAddressOrOffline() {
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    QWidget* w = app_->OpenWindows["profile_me"];
    QCOMPARE(w->findChild<QLabel*>("profileP2PAddr")->text(), QStringLiteral("Offline"));
    w->close();
    QTRY_VERIFY(app_->OpenWindows.find("profile_me") == app_->OpenWindows.end());
    app_->session().setMeshPeerId([] { return std::string("12D3KooWTestPeer"); });
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    w = app_->OpenWindows["profile_me"];
    auto* addr = w->findChild<QLabel*>("profileP2PAddr");
    QCOMPARE(addr->text(), QStringLiteral("12D3KooWTestPeer"));
    QCOMPARE(addr->textFormat(), Qt::PlainText);
    QVERIFY(addr->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(addr->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    QCOMPARE(addr->accessibleName(), QStringLiteral("P2P Mesh Addr"));
  }

  void pictureClickOnlyInforms() {
    app_->AvatarPath = "/tmp/velto-none.png";
    app::ShowMyProfileWindow(app::MakeProfileWindowContext(*app_));
    QWidget* w = app_->OpenWindows["profile_me"];
    QTest::mouseClick(w->findChild<QPushButton*>("profileAvatarButton"), Qt::LeftButton);
    QMessageBox* box = w->findChild<QMessageBox*>();
    QVERIFY(box != nullptr);
    QCOMPARE(box->windowTitle(), QStringLiteral("Avatar"));
    QCOMPARE(box->text(), QStringLiteral("Avatar selection coming in v1.26"));
    QCOMPARE(app_->AvatarPath, std::string("/tmp/velto-none.png"));
  }

  void peerTextsStayPlain() {
    ui::ProfileProps props;
    props.Username = "<b>mallory</b>";
    props.Email = "<img src=x>";
    std::unique_ptr<QWidget> editor(ui::NewProfileEditor(props));
    for (QLabel* l : editor->findChildren<QLabel*>()) QCOMPARE(l->textFormat(), Qt::PlainText);
  }
};

QTEST_MAIN(ProfileTest)
#include "profile_window_test.moc"
