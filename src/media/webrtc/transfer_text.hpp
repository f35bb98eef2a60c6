#pragma once
// What a conversation's transfer row says about a transfer at each step.
#include <string>

#include "media/webrtc/file_transfer.hpp"

namespace velto::webrtc {

struct TransferText {
  std::string title;   // "Sending report.pdf", "Received report.pdf", ...
  std::string detail;  // sizes and rate, or why it failed
  int percent = -1;    // 0..100 while it runs, -1 when no progress bar is shown
  bool canCancel = false;
  bool canOpen = false;  // the received file is there to open or show in its folder
};

TransferText DescribeTransfer(const TransferUpdate& update);

}  // namespace velto::webrtc
