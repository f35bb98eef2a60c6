#include "media/webrtc/transfer_text.hpp"

#include <gtest/gtest.h>

namespace velto::webrtc {
namespace {

TransferUpdate update(TransferDirection d, TransferState s, std::int64_t done, std::int64_t total,
                      double rate = 0, std::string error = {}) {
  TransferUpdate u;
  u.direction = d;
  u.state = s;
  u.name = "report.pdf";
  u.doneBytes = done;
  u.totalBytes = total;
  u.bytesPerSecond = rate;
  u.error = std::move(error);
  return u;
}

TEST(DescribeTransfer, EachStepInBothDirections) {
  using D = TransferDirection;
  using S = TransferState;
  const struct {
    TransferUpdate u;
    const char* title;
    const char* detail;
    int percent;
    bool cancel;
    bool open;
  } cases[] = {
      {update(D::Outgoing, S::Queued, 0, 5242880), "Sending report.pdf",
       "Waiting to start (5.0 MB)", 0, true, false},
      {update(D::Outgoing, S::Running, 1310720, 5242880, 3565158.4), "Sending report.pdf",
       "1.2 MB of 5.0 MB at 3.4 MB/s", 25, true, false},
      {update(D::Incoming, S::Running, 512, 1024), "Receiving report.pdf", "512 B of 1.0 KB", 50,
       false, false},
      // A peer that sends more than it announced never shows more than a full bar.
      {update(D::Incoming, S::Running, 4096, 1024), "Receiving report.pdf", "4.0 KB of 1.0 KB", 100,
       false, false},
      {update(D::Incoming, S::Running, 10, 0), "Receiving report.pdf", "10 B of 0 B", 0, false,
       false},
      {update(D::Outgoing, S::Finished, 5242880, 5242880, 1e6), "Sent report.pdf", "5.0 MB", -1,
       false, false},
      {update(D::Incoming, S::Finished, 5242880, 5242880), "Received report.pdf",
       "5.0 MB, saved to Downloads", -1, false, true},
      {update(D::Outgoing, S::Failed, 100, 200, 0, "data channel to bob is not open"),
       "Could not send report.pdf", "data channel to bob is not open", -1, false, false},
      {update(D::Incoming, S::Failed, 100, 200, 0, "the data channel closed"),
       "Could not receive report.pdf", "the data channel closed; no file was saved", -1, false,
       false},
      {update(D::Outgoing, S::Cancelled, 2048, 4096), "Cancelled sending report.pdf",
       "2.0 KB of 4.0 KB sent", -1, false, false},
  };
  for (const auto& c : cases) {
    const TransferText t = DescribeTransfer(c.u);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.detail, c.detail);
    EXPECT_EQ(t.percent, c.percent) << c.detail;
    EXPECT_EQ(t.canCancel, c.cancel) << c.title;
    EXPECT_EQ(t.canOpen, c.open) << c.title;
  }
}

}  // namespace
}  // namespace velto::webrtc
