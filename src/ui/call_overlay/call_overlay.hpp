#pragma once
// The ringing panel of a call: a dark card with the other user's avatar in a pulsing halo, the
// name, a status line and two buttons.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>

namespace velto::ui {

class PulseHalo;

struct CallOverlay {
  QString PeerName;
  QString AvatarPath;
  bool IsIncoming = false;  // Answer and Reject; otherwise mute and Hang Up
  std::function<void()> OnAnswer;
  std::function<void()> OnReject;
  std::function<void()> OnHangup;
  std::function<void(bool)> OnMute;  // the new mute state

  // Builds the panel and starts the pulse. The panel keeps its own copies of the callbacks, so
  // this record may be dropped afterwards. Call once.
  QWidget* Render(QWidget* parent = nullptr);

  // Ends the pulse and hides the halo.
  void StopAnim();

  // Shows the duration line ("mm:ss"), counting once a second from now.
  void StartTimer();

  // The mute button's state; false until it is pressed.
  bool IsMuted() const;

  QPointer<QWidget> root;
  QPointer<QLabel> status;
  QPointer<QLabel> timer;
  std::chrono::steady_clock::time_point startTime;
  QPointer<PulseHalo> halo;  // what StopAnim stops
};

}  // namespace velto::ui
