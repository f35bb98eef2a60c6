/*
 * Builds the title, detail and buttons of a transfer's row from one update alone, keeping nothing
 * between calls. Each state sets only what differs from the defaults of TransferText, so the ended
 * states show no progress bar and offer no cancelling. Direction picks the wording, lets only
 * outgoing transfers be cancelled and only received files be opened.
 */
#include "media/webrtc/transfer_text.hpp"

#include <algorithm>

#include "media/webrtc/human_size.hpp"

namespace velto::webrtc {

TransferText DescribeTransfer(const TransferUpdate& u) {
  const bool out = u.direction == TransferDirection::Outgoing;
  TransferText t;
  switch (u.state) {
    case TransferState::Queued:
      t.title = (out ? "Sending " : "Receiving ") + u.name;
      t.detail = "Waiting to start (" + humanSize(u.totalBytes) + ")";
      t.percent = 0;
      t.canCancel = out;
      break;
    case TransferState::Running: {
      t.title = (out ? "Sending " : "Receiving ") + u.name;
      t.detail = humanSize(u.doneBytes) + " of " + humanSize(u.totalBytes);
      if (u.bytesPerSecond > 0)
        t.detail += " at " + humanSize(static_cast<std::int64_t>(u.bytesPerSecond)) + "/s";
      // Multiplying first keeps the integer division useful: 50 of 200 bytes gives 5000 / 200 =
      // 25. An empty file stays at 0 instead of dividing by zero, and the clamp holds counts
      // beyond the total at 100.
      t.percent =
          u.totalBytes > 0
              ? static_cast<int>(std::clamp<std::int64_t>(u.doneBytes * 100 / u.totalBytes, 0, 100))
              : 0;
      t.canCancel = out;
      break;
    }
    case TransferState::Finished:
      t.title = (out ? "Sent " : "Received ") + u.name;
      t.detail = humanSize(u.doneBytes);
      if (!out) t.detail += ", saved to Downloads";
      t.canOpen = !out;
      break;
    case TransferState::Failed:
      t.title = (out ? "Could not send " : "Could not receive ") + u.name;
      t.detail = u.error.empty() ? "The transfer failed" : u.error;
      if (!out) t.detail += "; no file was saved";
      break;
    case TransferState::Cancelled:
      t.title = (out ? "Cancelled sending " : "Cancelled receiving ") + u.name;
      t.detail = humanSize(u.doneBytes) + " of " + humanSize(u.totalBytes) + " sent";
      break;
  }
  return t;
}

}  // namespace velto::webrtc
