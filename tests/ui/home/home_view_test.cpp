/*
 * Builds the home view from a set of props for each case, then checks it from outside through
 * object names, visible texts and simulated input. The Home helper owns the widget and does the
 * lookups, while callbacks write into local lists that the tests compare. Icons are checked by
 * colour against a synthetic sheet, so no real artwork is needed.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QtTest>
#include <memory>

#include "sprites/synthetic_sheet.hpp"
#include "ui/home/home_view.hpp"
#include "ui/home/status_row.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/widgets/fitted_picture.hpp"

using namespace velto::ui;

namespace {

// The sheet's presence cells have known colours, which lets a test tell from one pixel which cell
// was cut out.
SlicerPtr syntheticSlicer() {
  return std::make_shared<AeroSlicer>(test::SyntheticSheet(60, 40));
}

// Shows the view at once, because visibility, layout positions and splitter sizes are only
// meaningful on a shown widget. The lookups return null when nothing matches.
struct Home {
  explicit Home(HomeProps props) : widget(NewVeltoHome(std::move(props))) {
    widget->resize(1000, 700);
    widget->show();
  }
  QLineEdit* mood() const { return widget->findChild<QLineEdit*>("homeMood"); }
  QLabel* status() const { return widget->findChild<QLabel*>("homeStatus"); }
  const FittedPicture* statusIcon() const {
    return dynamic_cast<FittedPicture*>(widget->findChild<QWidget*>("homeStatusIcon"));
  }
  // The text must match exactly, and hidden buttons count too. A null result therefore means that
  // no such button exists in the view, which is how the tests check for absence.
  QPushButton* button(const QString& text) const {
    for (QPushButton* b : widget->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  QLabel* label(const QString& text) const {
    for (QLabel* l : widget->findChildren<QLabel*>())
      if (l->text() == text) return l;
    return nullptr;
  }
  std::unique_ptr<QWidget> widget;
};

// One pixel from the middle stands for the whole icon: a 14 by 14 picture is read at 7,7. The
// picture must not be null, so callers check hasPicture first or have set a slicer.
QColor iconCentre(const FittedPicture* icon) {
  const QImage image = icon->picture().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

}  // namespace

class HomeViewTest : public QObject {
  Q_OBJECT
 private slots:
  void moodEnter_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("submitted");
    // Enter on an empty field still submits: the expected list holds one empty string, which is
    // not the same as an empty list.
    QTest::newRow("nothing stored, nothing typed") << ""
                                                   << ""
                                                   << "";
    QTest::newRow("new mood") << ""
                              << "Off to lunch"
                              << "Off to lunch";
    // The typed text starts with a space, so "Busy" and " coding" join to "Busy coding", and the
    // whole field is submitted rather than just the added part.
    QTest::newRow("appended to stored") << "Busy"
                                        << " coding"
                                        << "Busy coding";
    QTest::newRow("markup stays text") << ""
                                       << "<b>bold</b>"
                                       << "<b>bold</b>";
  }

  void moodEnter() {
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, submitted);
    QStringList calls;
    HomeProps props;
    props.Mood = stored;
    // The list is captured by reference and declared before home, so it outlives the widget that
    // holds the callback.
    props.OnMood = [&calls](const QString& text) { calls << text; };
    Home home(std::move(props));
    QCOMPARE(home.mood()->text(), stored);
    QCOMPARE(home.mood()->placeholderText(),
             QStringLiteral("Tell your friends what you're up to..."));
    home.mood()->setFocus();
    // Puts the cursor after the stored text without selecting it, so the keys append instead of
    // replacing or landing in front.
    home.mood()->end(false);
    QTest::keyClicks(home.mood(), typed);
    QVERIFY(calls.isEmpty());  // typing alone submits nothing
    QTest::keyClick(home.mood(), Qt::Key_Return);
    // Comparing the whole list also proves that Enter submitted exactly once.
    QCOMPARE(calls, QStringList{submitted});
    // The field keeps what was typed after the submit.
    QCOMPARE(home.mood()->text(), submitted);
  }

  void moodWithoutCallback() {
    Home home(HomeProps{});
    QTest::keyClick(home.mood(), Qt::Key_Return);  // must not crash
    QVERIFY(home.mood()->text().isEmpty());
  }

  void statusRow_data() {
    QTest::addColumn<QString>("presence");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("cell");  // the sheet's presence cell, in sheet order
    // An empty presence is shown as Online, with the icon of cell 0.
    QTest::newRow("none chosen yet") << ""
                                     << "Online" << 0;
    QTest::newRow("Online") << "Online"
                            << "Online" << 0;
    QTest::newRow("Away") << "Away"
                          << "Away" << 1;
    QTest::newRow("Do Not Disturb") << "Do Not Disturb"
                                    << "Do Not Disturb" << 2;
    QTest::newRow("Invisible") << "Invisible"
                               << "Invisible" << 3;
  }

  void statusRow() {
    QFETCH(QString, presence);
    QFETCH(QString, shown);
    QFETCH(int, cell);
    HomeProps props;
    props.Presence = presence;
    props.Slicer = syntheticSlicer();
    Home home(std::move(props));
    QCOMPARE(home.status()->text(), shown);
    QCOMPARE(home.status()->textFormat(), Qt::PlainText);
    QVERIFY(home.statusIcon()->hasPicture());
    // The text alone would not show a wrong icon; the colour ties the label to its own cell in the
    // sheet.
    QCOMPARE(iconCentre(home.statusIcon()), test::StatusColour(cell));
  }

  // Uses the same rows as statusRow, so a presence set later must look the same as one given at
  // the start.
  void statusFollowsPresence_data() { statusRow_data(); }

  void statusFollowsPresence() {
    QFETCH(QString, presence);
    QFETCH(QString, shown);
    QFETCH(int, cell);
    HomeProps props;
    // Starting from Away makes every row but the Away one a real change; that row covers setting
    // the same presence again.
    props.Presence = "Away";
    props.Slicer = syntheticSlicer();
    props.Mood = "kept";
    Home home(std::move(props));
    // Differs from the stored mood "kept", so a presence update that refilled the field from the
    // props would be caught.
    home.mood()->setText("typed meanwhile");
    SetHomePresence(home.widget.get(), presence);
    QCOMPARE(home.status()->text(), shown);
    QCOMPARE(iconCentre(home.statusIcon()), test::StatusColour(cell));
    QCOMPARE(home.mood()->text(), QStringLiteral("typed meanwhile"));
  }

  void noSheetShowsQuestionIcon() {
    Home home(HomeProps{});
    QCOMPARE(home.status()->text(), QStringLiteral("Online"));
    QVERIFY(home.statusIcon()->hasPicture());
    // Rendered from the same theme icon at 14 by 14 and compared as an image, so size and pixels
    // must both agree.
    const QImage expected = ThemeIcon("question").pixmap(14, 14).toImage();
    QCOMPARE(home.statusIcon()->picture().toImage(), expected);
    QVERIFY(home.statusIcon()->width() >= 14 && home.statusIcon()->height() >= 14);
  }

  void emptyActivities() {
    HomeProps props;
    // Markup in the name checks that it appears literally: with PlainText the label shows the tags
    // instead of italics.
    props.Username = "<i>alice</i>";
    Home home(std::move(props));
    QLabel* name = home.widget->findChild<QLabel*>("homeName");
    QCOMPARE(name->text(), QStringLiteral("<i>alice</i>"));
    QCOMPARE(name->textFormat(), Qt::PlainText);
    QVERIFY(home.label("No new updates yet."));
    QVERIFY(home.button("Find Friends"));
    QVERIFY(home.label("No contacts online"));
    QVERIFY(home.widget->findChildren<QWidget*>("homeActivityCard").isEmpty());
  }

  void onlineNowPanel() {
    HomeProps props;
    auto* panel = new QLabel("bob");
    props.OnlineNow = panel;
    Home home(std::move(props));
    // The panel was created without a parent. Having the home as its window means it now sits in
    // that widget tree, which also deletes it.
    QCOMPARE(panel->window(), home.widget.get());
    QVERIFY(panel->isVisible());
    // label() finds hidden labels as well, so the placeholder must be absent, not merely covered
    // by the panel.
    QVERIFY(!home.label("No contacts online"));
  }

  void activitiesInOrder() {
    HomeProps props;
    props.Activities = {{"bob", "", "changed mood", "<b>hi</b>"}, {"carol", "", "joined", "x"}};
    Home home(std::move(props));
    const auto cards = home.widget->findChildren<QWidget*>("homeActivityCard");
    QCOMPARE(cards.size(), 2);
    // y() is relative to the parent widget; the first card found must lie above the second.
    QVERIFY(cards[0]->y() < cards[1]->y());
    // The view adds the colon itself: the activity only says "changed mood".
    QVERIFY(home.label("changed mood:"));
    QCOMPARE(home.label("<b>hi</b>")->textFormat(), Qt::PlainText);
    QVERIFY(!home.label("No new updates yet."));
    QVERIFY(!home.button("Find Friends"));
  }

  void buttons_data() {
    // The text finds the button, and the number is what that button's callback appends to the list
    // in buttons().
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("which");
    QTest::newRow("Find Friends") << "Find Friends" << 0;
    QTest::newRow("Add a Contact") << "Add a Contact" << 1;
    QTest::newRow("Call Phones") << "Call Phones" << 2;
    QTest::newRow("Video Message") << "Video Message" << 3;
  }

  void buttons() {
    QFETCH(QString, text);
    QFETCH(int, which);
    QList<int> pressed;
    HomeProps props;
    props.OnFindFriends = [&] { pressed << 0; };
    props.OnAddContact = [&] { pressed << 1; };
    props.OnCallPhones = [&] { pressed << 2; };
    props.OnVideoMessage = [&] { pressed << 3; };
    Home home(std::move(props));
    QTest::mouseClick(home.button(text), Qt::LeftButton);
    // Equality with a one-element list rules out a second call and a call to another button's
    // callback.
    QCOMPARE(pressed, QList<int>{which});

    // Without its callback the same button is disabled and does nothing.
    Home bare(HomeProps{});
    QVERIFY(!bare.button(text)->isEnabled());
  }

  void splitAtSevenTenths() {
    Home home(HomeProps{});
    auto* split = home.widget->findChild<QSplitter*>();
    QVERIFY(split);
    // The second width is set on the same widget, so the ratio has to survive a resize as well as
    // hold at the start.
    for (int width : {1000, 640}) {
      home.widget->resize(width, 700);
      // Lets pending resize and layout events run before the splitter is measured.
      QCoreApplication::processEvents();
      const QList<int> sizes = split->sizes();
      // Dividing by the sum of both panes leaves out the handle. Panes of 700 and 300 give 0.7;
      // the tolerance of 0.01 absorbs rounding to whole pixels.
      const double ratio = double(sizes[0]) / (sizes[0] + sizes[1]);
      QVERIFY2(std::abs(ratio - 0.7) < 0.01, qPrintable(QString::number(ratio)));
    }
  }
};

// The test class with Q_OBJECT is defined in this source file, so its moc output is included
// below, after the class it refers to.
QTEST_MAIN(HomeViewTest)
#include "home_view_test.moc"
