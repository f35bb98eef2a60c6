/*
 * Builds the call panel as a tree of Qt widgets and keeps guarded pointers to the parts that
 * change later. Render has to come first, since it fills root, timer and halo; before that
 * StopAnim and StartTimer do nothing and IsMuted answers false. The panel owns its widgets, so
 * deleting it nulls those pointers and the same three methods go back to doing nothing. Button
 * clicks go straight from the panel to copies of the callbacks and never pass through the
 * CallOverlay record.
 */
#include "ui/call_overlay/call_overlay.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/avatars/avatar_with_status.hpp"
#include "ui/call_overlay/pulse_halo.hpp"

namespace velto::ui {

namespace {

class OverlayPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(20, 20, 25, 240));
    p.setPen(QPen(QColor(100, 100, 255, 50), 2));
    p.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on the outline, so the inset of 1 keeps the whole border
    // inside: at width 200 the outline runs from 1 to 199 and the stroke covers 0 to 200.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
};

QLabel* centredLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // peer names are never markup
  label->setText(text);
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

// QLabel draws its text in the WindowText role. Changing a copy of the widget's own palette leaves
// the other roles as they were.
void setTextColour(QWidget* w, const QColor& colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  w->setPalette(pal);
}

// "importance" lets the theme style the buttons ("high", "danger").
QPushButton* actionButton(const QString& text, QStyle::StandardPixmap icon, const char* importance,
                          const char* objectName, QWidget* parent) {
  auto* button = new QPushButton(parent->style()->standardIcon(icon), text, parent);
  // An empty importance, as the mute button passes, leaves the property unset rather than set to
  // an empty string.
  if (*importance) button->setProperty("importance", QString::fromLatin1(importance));
  // IsMuted finds the mute button by this name, so a rename has to be made in both places.
  button->setObjectName(QString::fromLatin1(objectName));
  return button;
}

// Calling an empty std::function throws, so a callback the opener left out is skipped here.
void runIfSet(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

QWidget* CallOverlay::Render(QWidget* parent) {
  auto* panel = new OverlayPanel(parent);
  panel->setObjectName(QStringLiteral("callOverlay"));

  // Halo 10 units beyond the 120 avatar on every side, avatar on top.
  auto* stack = new QWidget(panel);
  // 120 for the avatar plus 10 on both sides; PulseHalo fixes its own size to the same 140, so the
  // two must change together.
  stack->setFixedSize(140, 140);
  auto* pulse = new PulseHalo(stack);
  pulse->move(0, 0);
  QWidget* avatar = NewAvatarWithStatus(QStringLiteral("Busy"), AvatarPath, 120, stack);
  avatar->move(10, 10);
  avatar->raise();
  halo = pulse;

  QLabel* name = centredLabel(PeerName, panel);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  setTextColour(name, QApplication::palette().color(QPalette::Highlight));

  QLabel* statusLabel = centredLabel(
      IsIncoming ? QStringLiteral("Incoming Call") : QStringLiteral("Calling..."), panel);
  QFont italic = statusLabel->font();
  italic.setItalic(true);
  statusLabel->setFont(italic);
  setTextColour(statusLabel, QColor(230, 230, 235));

  QLabel* timerLabel = centredLabel(QString(), panel);
  // Digits of equal width keep the centred text from shifting as the seconds change.
  timerLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setTextColour(timerLabel, QColor(230, 230, 235));
  // Hidden, it takes no room in the column until StartTimer shows it.
  timerLabel->hide();

  QPushButton* first;
  QPushButton* second;
  if (IsIncoming) {
    first = actionButton(QStringLiteral("Answer"), QStyle::SP_DialogApplyButton, "high",
                         "answerButton", panel);
    second = actionButton(QStringLiteral("Reject"), QStyle::SP_DialogCancelButton, "danger",
                          "rejectButton", panel);
    QObject::connect(first, &QPushButton::clicked, panel, [fn = OnAnswer] { runIfSet(fn); });
    QObject::connect(second, &QPushButton::clicked, panel, [fn = OnReject] { runIfSet(fn); });
  } else {
    first = actionButton(QString(), QStyle::SP_MediaVolume, "", "muteButton", panel);
    first->setCheckable(true);  // the checked state is isMuted
    second = actionButton(QStringLiteral("Hang Up"), QStyle::SP_DialogCancelButton, "danger",
                          "hangupButton", panel);
    // toggled carries the new state and fires for every change of it, including one made by code
    // through setChecked.
    QObject::connect(first, &QPushButton::toggled, panel, [fn = OnMute](bool muted) {
      if (fn) fn(muted);
    });
    QObject::connect(second, &QPushButton::clicked, panel, [fn = OnHangup] { runIfSet(fn); });
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(first);
  buttons->addWidget(second);
  buttons->addStretch();

  auto* column = new QVBoxLayout(panel);
  column->addStretch();
  column->addWidget(stack, 0, Qt::AlignHCenter);
  column->addWidget(name);
  column->addWidget(statusLabel);
  column->addWidget(timerLabel);
  column->addStretch();
  column->addLayout(buttons);
  column->addStretch();

  root = panel;
  status = statusLabel;
  timer = timerLabel;
  return panel;
}

void CallOverlay::StopAnim() {
  if (halo) halo->Stop();
}

void CallOverlay::StartTimer() {
  if (!timer) return;
  startTime = std::chrono::steady_clock::now();
  // The refresh captures a guarded label and its own copy of the start, not this, so it goes on
  // working when the CallOverlay record is gone.
  QPointer<QLabel> label = timer;
  const auto start = startTime;
  auto refresh = [label, start] {
    if (!label) return;
    // Recomputed from the start on every tick, so late ticks add no drift, and the steady clock
    // ignores changes to the system time.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // 125 seconds give "02:05". There is no hour field, so 3725 seconds give "62:05".
    label->setText(QString::asprintf("%02lld:%02lld", static_cast<long long>(secs / 60),
                                     static_cast<long long>(secs % 60)));
  };
  // The first tick comes a second later; this shows "00:00" at once.
  refresh();
  timer->show();
  // Owned by the label, so it ends with the panel; a second call replaces the first count.
  if (auto* old = timer->findChild<QTimer*>(QStringLiteral("durationTick"))) delete old;
  auto* tick = new QTimer(timer);
  tick->setObjectName(QStringLiteral("durationTick"));
  QObject::connect(tick, &QTimer::timeout, timer, refresh);
  tick->start(1000);
}

bool CallOverlay::IsMuted() const {
  if (!root) return false;
  // An incoming call's panel has no such button, so the lookup yields null and the answer is
  // false.
  auto* mute = root->findChild<QPushButton*>(QStringLiteral("muteButton"));
  return mute && mute->isChecked();
}

}  // namespace velto::ui
