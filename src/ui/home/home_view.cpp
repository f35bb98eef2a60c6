/*
 * Assembles the home view: a padded banner on top and, below it, a split with a scrolling left
 * side and a plain right side. NewVeltoHome passes its props by reference to leftSide and
 * rightSide, which copy the callbacks they need into their buttons, so the props need not outlive
 * the call. The parent chain owns the widgets. Later presence changes go through SetHomePresence,
 * which finds the status row by name, not through a stored pointer.
 */
#include "ui/home/home_view.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/home/home_banner.hpp"
#include "ui/home/home_label.hpp"
#include "ui/home/home_tile.hpp"
#include "ui/home/ratio_splitter.hpp"
#include "ui/home/status_row.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

// Share of the split's width given to the left side until the user drags the divider.
constexpr double kSplit = 0.7;

struct TileText {
  const char* title;
  const char* description;
  const char* icon;
};
// The third string is the name passed to ThemeIcon; the tiles fill the grid in this order, two to
// a row.
constexpr TileText kTiles[] = {
    {"What's new?", "Check out the latest updates from your friends.", "info"},
    {"Add Contacts", "Find people you know on Velto.", "account"},
    {"Call Phones", "Low rates on calls to mobiles and landlines.", "search"},
    {"Video Message", "Record and send a personal video message.", "visibility"},
};

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  return line;
}

QPushButton* button(const QString& text, std::function<void()> action, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  // This test must come before the connect below, which moves the callback out of action.
  b->setEnabled(static_cast<bool>(action));
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

QVBoxLayout* paddedColumn(QWidget* owner) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(pad);
  return column;
}

QWidget* activityBox(const HomeProps& props, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("homeActivities"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(ThemeSize(QStringLiteral("padding")));
  for (const ActivityEntry& e : props.Activities)
    column->addWidget(createActivityCard(e.Name, e.PicturePath, e.Caption, e.Detail, box));
  // The cards and this fallback are alternatives: with no activities the loop adds nothing, and
  // the text and button take its place.
  if (props.Activities.empty()) {
    column->addWidget(
        NewHomeLabel(QStringLiteral("No new updates yet."), TextStyle::Regular, 0, box));
    column->addWidget(button(QStringLiteral("Find Friends"), props.OnFindFriends, box), 0,
                      Qt::AlignLeft);
  }
  return box;
}

QWidget* leftSide(const HomeProps& props, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's width, so the tiles and their wrapped text adapt to it;
  // with the horizontal bar off, wider content would have no bar to reach it.
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  QVBoxLayout* column = paddedColumn(content);
  column->addWidget(
      NewHomeLabel(QStringLiteral("What's new with your friends?"), TextStyle::Bold, 0, content));

  auto* grid = new QGridLayout;
  const int pad = ThemeSize(QStringLiteral("padding"));
  grid->setSpacing(pad);
  int i = 0;
  for (const TileText& t : kTiles) {
    // Row and column come from i: tiles 0 to 3 land at (0,0), (0,1), (1,0) and (1,1).
    grid->addWidget(createHomeTile(QString::fromUtf8(t.title), QString::fromUtf8(t.description),
                                   ThemeIcon(QString::fromLatin1(t.icon)), content),
                    i / 2, i % 2);
    ++i;
  }
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  column->addLayout(grid);
  column->addWidget(separator(content));
  column->addWidget(activityBox(props, content));
  column->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

QWidget* rightSide(const HomeProps& props, QWidget* parent) {
  auto* side = new QWidget(parent);
  QVBoxLayout* column = paddedColumn(side);
  column->addWidget(NewHomeLabel(QStringLiteral("Online Now"), TextStyle::Bold, 0, side));
  if (props.OnlineNow != nullptr) {
    // The column becomes the owner, so the caller's widget is destroyed with the view and must not
    // be handed to a second one.
    props.OnlineNow->setParent(side);
    column->addWidget(props.OnlineNow);
  } else {
    column->addWidget(
        NewHomeLabel(QStringLiteral("No contacts online"), TextStyle::Regular, 0, side));
  }
  column->addWidget(separator(side));
  column->addWidget(NewHomeLabel(QStringLiteral("Shortcuts"), TextStyle::Bold, 0, side));
  auto* shortcuts = new QVBoxLayout;
  shortcuts->setSpacing(ThemeSize(QStringLiteral("padding")));
  shortcuts->addWidget(button(QStringLiteral("Add a Contact"), props.OnAddContact, side));
  shortcuts->addWidget(button(QStringLiteral("Call Phones"), props.OnCallPhones, side));
  shortcuts->addWidget(button(QStringLiteral("Video Message"), props.OnVideoMessage, side));
  column->addLayout(shortcuts);
  column->addStretch(1);
  return side;
}

}  // namespace

QWidget* NewVeltoHome(HomeProps props, QWidget* parent) {
  auto* home = new QWidget(parent);
  home->setObjectName(QStringLiteral("homeView"));
  auto* column = new QVBoxLayout(home);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bannerHolder = new QWidget(home);
  QVBoxLayout* bannerPad = paddedColumn(bannerHolder);
  bannerPad->addWidget(NewHomeBanner(
      HomeBannerProps{props.Username, props.Mood, props.Presence, props.Slicer, props.OnMood},
      bannerHolder));
  column->addWidget(bannerHolder);

  auto* split = new RatioSplitter(kSplit, home);
  split->addWidget(leftSide(props, split));
  split->addWidget(rightSide(props, split));
  column->addWidget(split, 1);
  return home;
}

// Does nothing for a null view or one without the status row. The widget is looked up as a QWidget
// and its type is then checked by the cast, because StatusRow declares no meta-object of its own
// for findChild to match.
void SetHomePresence(QWidget* home, const QString& presence) {
  if (home == nullptr) return;
  auto* row = dynamic_cast<StatusRow*>(home->findChild<QWidget*>(QStringLiteral("homeStatusRow")));
  if (row != nullptr) row->setPresence(presence);
}

}  // namespace velto::ui
