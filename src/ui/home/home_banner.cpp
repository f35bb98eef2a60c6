/*
 * Builds the home view's gradient banner as three columns: the default picture on the left, the
 * greeting in the middle and the logo on the right. NewHomeBanner wires everything once from its
 * props; afterwards the status row and the mood field can be reached by their object names. The
 * side columns are measured and fixed to one width just before they join the outer layout, which
 * needs their contents in place. Enter in the mood field passes its current text to OnMood.
 */
#include "ui/home/home_banner.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "common/resolve_asset.hpp"
#include "ui/home/home_label.hpp"
#include "ui/home/status_row.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/widgets/fitted_picture.hpp"

namespace velto::ui {

namespace {

const QColor kTop(0, 160, 245, 255);
const QColor kBottom(45, 190, 255, 255);
const QColor kSampleMoodColour(255, 255, 255, 180);
const char* const kSampleMood = "Connecting people, privately.";
constexpr int kNameSize = 28;
constexpr int kSampleMoodSize = 14;
constexpr int kMinimumHeight = 180;

class GradientBanner : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    // The height is read at each paint, so the two colours span the whole banner after a resize.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, kTop);
    gradient.setColorAt(1, kBottom);
    // The temporary painter ends with this statement, so it is closed before the paint event
    // returns.
    QPainter(this).fillRect(rect(), gradient);
  }
};

QString asset(const char* path) {
  return QString::fromStdString(ResolveAsset(path));
}

// A widget with the theme's padding on every side.
QWidget* padded(QWidget* inner, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  const int pad = ThemeSize(QStringLiteral("padding"));
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->addWidget(inner);
  return holder;
}

}  // namespace

QWidget* NewHomeBanner(HomeBannerProps props, QWidget* parent) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* banner = new GradientBanner(parent);
  // Room above the name and below the mood field, so the greeting does not touch the edges.
  banner->setMinimumHeight(kMinimumHeight);
  auto* border = new QHBoxLayout(banner);
  border->setContentsMargins(pad, pad, pad, pad);
  border->setSpacing(pad);

  auto* left = new QWidget(banner);
  auto* leftRow = new QHBoxLayout(left);
  leftRow->setContentsMargins(0, 0, 0, 0);
  leftRow->setSpacing(pad);
  auto* avatar = new FittedPicture(asset("assets/default_avatar.png"), QSize(80, 80), left);
  avatar->setObjectName(QStringLiteral("homePicture"));
  leftRow->addWidget(padded(avatar, left), 0, Qt::AlignVCenter);
  leftRow->addStretch(1);

  auto* centre = new QVBoxLayout;
  centre->setSpacing(pad);
  // This stretch and the equal one at the end share the spare height, which keeps the greeting
  // vertically centred.
  centre->addStretch(1);
  QLabel* name = NewHomeLabel(props.Username, TextStyle::Bold, kNameSize, banner);
  name->setObjectName(QStringLiteral("homeName"));
  name->setAlignment(Qt::AlignCenter);
  SetLabelColour(name, Qt::black);
  centre->addWidget(name);
  QLabel* sample =
      NewHomeLabel(QString::fromUtf8(kSampleMood), TextStyle::Italic, kSampleMoodSize, banner);
  sample->setAlignment(Qt::AlignCenter);
  SetLabelColour(sample, kSampleMoodColour);
  centre->addWidget(sample);
  auto* status = new StatusRow(props.Presence, props.Slicer, banner);
  status->setObjectName(QStringLiteral("homeStatusRow"));
  centre->addWidget(status);

  auto* moodRow = new QHBoxLayout;
  moodRow->setSpacing(pad);
  auto* mood = new QLineEdit(props.Mood, banner);
  mood->setObjectName(QStringLiteral("homeMood"));
  mood->setPlaceholderText(QStringLiteral("Tell your friends what you're up to..."));
  mood->setFixedSize(300, 40);
  // The handler owns the callback and is tied to the field, so it goes when the field does. The
  // callback is moved out of props here, so nothing below may read props.OnMood.
  QObject::connect(mood, &QLineEdit::returnPressed, mood, [mood, onMood = std::move(props.OnMood)] {
    if (onMood) onMood(mood->text());
  });
  moodRow->addStretch(1);
  moodRow->addWidget(mood);
  moodRow->addStretch(1);
  centre->addLayout(moodRow);
  centre->addStretch(1);

  auto* logo = new FittedPicture(asset("assets/velto_logo.png"), QSize(120, 60), banner);
  logo->setObjectName(QStringLiteral("homeLogo"));
  QWidget* right = padded(logo, banner);

  // Both sides as wide as the wider one, so the greeting is centred on the banner.
  const int side = std::max(left->sizeHint().width(), right->sizeHint().width());
  // With hints of 100 and 140 both sides become 140, and the centre, the only item with a stretch
  // factor, takes the rest.
  left->setFixedWidth(side);
  right->setFixedWidth(side);
  border->addWidget(left);
  border->addLayout(centre, 1);
  border->addWidget(right, 0, Qt::AlignVCenter);
  return banner;
}

}  // namespace velto::ui
