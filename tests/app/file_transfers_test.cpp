// The application's side of files: what a received file leaves in the store, the notification
// and the conversation, and what a file that cannot be sent shows.
#include "app/file_transfers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QWidget>

#include "app/chat_registries.hpp"
#include "app/velto_app.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"

namespace velto::app {
namespace {

// Keeps bubbles as pairs of author and text and leaves out whose they are. Widgets are collected
// apart from them, so a test can tell a transfer shown as a widget from a plain line of text.
class RecordingLog : public ChatLog {
 public:
  void addBubble(const QString& author, const QString& text, bool mine) override {
    bubbles.push_back({author.toStdString(), text.toStdString()});
  }
  void refresh() override {}
  bool addWidget(QWidget* widget) override {
    // Takes ownership: the widget is deleted together with the log.
    widgets.emplace_back(widget);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> bubbles;
  std::vector<std::unique_ptr<QWidget>> widgets;
};

class FileTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    AppOptions options;
    options.dataDir = (dir_ / "data").string();
    options.withTray = false;
    app_ = NewVeltoApp(options);
    ASSERT_TRUE(app_);
    calls_ = std::make_unique<webrtc::ModuleCallStack>();
    FileTransferContext context;
    context.db = &app_->session().db();
    context.conversations = app_->Conversations.get();
    files_ = std::make_unique<FileTransfers>(context, *calls_, dir_ / "Downloads");
    app_->Conversations->open("bob", &log_, nullptr);
  }
  void TearDown() override {
    app_->Conversations->close("bob", &log_);
    files_.reset();
    calls_.reset();
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  std::filesystem::path dir_;
  std::unique_ptr<VeltoApp> app_;
  std::unique_ptr<webrtc::ModuleCallStack> calls_;
  std::unique_ptr<FileTransfers> files_;
  RecordingLog log_;
};

TEST_F(FileTransfersTest, ReceivedFileIsRecordedNotedAndShown) {
  webrtc::ReceivedFile f;
  f.peer = "bob";
  f.announcedName = "../../notes.txt";
  f.savedName = "notes (1).txt";
  f.path = dir_ / "Downloads" / "notes (1).txt";
  f.announcedSize = 2048;
  f.bytesReceived = 3;
  files_->onFile(f);
  settle();

  struct TransferRow {
    std::int64_t type, status, size, done;
    std::string handle, dispname, name, path;
  };
  std::vector<TransferRow> rows;
  ASSERT_EQ(
      app_->session().db().Run("SELECT type, status, filesize, bytestransferred, partner_handle, "
                               "partner_dispname, filename, filepath FROM Transfers",
                               {},
                               [&](const store::Row& r) {
                                 rows.push_back({r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Text(4),
                                                 r.Text(5), r.Text(6), r.Text(7)});
                               }),
      "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, 2);
  EXPECT_EQ(rows[0].status, 8);
  EXPECT_EQ(rows[0].size, 2048);
  EXPECT_EQ(rows[0].done, 3);
  EXPECT_EQ(rows[0].handle, "bob");
  EXPECT_EQ(rows[0].dispname, "bob");
  EXPECT_EQ(rows[0].name, "notes (1).txt");
  EXPECT_EQ(rows[0].path, f.path.string());

  const auto history = store::QueryHistory(app_->session().db(), "bob");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].author, "bob");
  EXPECT_EQ(history[0].body, "[File Received: notes (1).txt]");

  ASSERT_EQ(log_.bubbles.size(), 1u);
  EXPECT_EQ(log_.bubbles[0],
            (std::pair<std::string, std::string>{"bob", "[File Received: notes (1).txt]"}));
}

TEST_F(FileTransfersTest, FileWithoutACallFailsAndSaysSoInTheConversation) {
  EXPECT_EQ(files_->SendFile("bob", (dir_ / "x.txt").string()), "no open DataChannel to bob");
  settle();
  ASSERT_EQ(log_.widgets.size(), 1u);
  EXPECT_TRUE(log_.bubbles.empty());
  EXPECT_TRUE(store::QueryHistory(app_->session().db(), "bob").empty());
}

}  // namespace
}  // namespace velto::app
