/*
 * Builds the emoticon picker from a synthetic sprite sheet and checks its grid, the shortcuts it
 * reports and the popup that hosts it. The tests reach the buttons through the Qt object tree and
 * layout, click them, and compare the strings that the callbacks appended to a local list. Those
 * lists are captured by reference, so they are declared before the picker or popup that may call
 * them.
 */
#include <QGridLayout>
#include <QPointer>
#include <QScrollArea>
#include <QtTest>
#include <memory>

#include "sprites/synthetic_sheet.hpp"
#include "ui/emoticons/emoticon_button.hpp"
#include "ui/emoticons/emoticon_picker.hpp"
#include "ui/emoticons/emoticon_tables.hpp"

using namespace velto::ui;
using velto::ui::test::SyntheticSheet;

namespace {

SlicerPtr sheet() {
  return std::make_shared<const AeroSlicer>(SyntheticSheet());
}

// The picker's buttons in grid order (row by row).
QList<EmoticonButton*> buttonsInGridOrder(QWidget* picker) {
  // The picker is expected to be the scroll area itself, with the grid on its inner widget. Any
  // other shape gives an empty list, which then fails the caller's comparison.
  auto* scroll = qobject_cast<QScrollArea*>(picker);
  if (!scroll || !scroll->widget()) return {};
  auto* grid = qobject_cast<QGridLayout*>(scroll->widget()->layout());
  QList<EmoticonButton*> out;
  for (int r = 0; r < grid->rowCount(); ++r) {
    for (int c = 0; c < grid->columnCount(); ++c) {
      // An unfilled cell gives a null item. With 22 buttons in five columns, the fifth row has two
      // buttons and three such cells.
      QLayoutItem* item = grid->itemAtPosition(r, c);
      if (auto* b = item ? qobject_cast<EmoticonButton*>(item->widget()) : nullptr) out << b;
    }
  }
  return out;
}

}  // namespace

class EmoticonPickerTest : public QObject {
  Q_OBJECT
 private slots:
  void gridFollowsThePickerList() {
    std::unique_ptr<QWidget> picker(NewEmoticonPicker({sheet(), nullptr}));
    QStringList expected;
    for (const QString& s : PickerShortcuts()) {
      // The grid must leave out these two shortcuts and keep the order of the rest.
      if (s != QLatin1String("(speechless)") && s != QLatin1String("(wonder)")) expected << s;
    }
    QStringList shown;
    const QList<EmoticonButton*> buttons = buttonsInGridOrder(picker.get());
    for (EmoticonButton* b : buttons) shown << b->emoji()->shortcut();
    QCOMPARE(shown, expected);

    auto* grid =
        qobject_cast<QGridLayout*>(qobject_cast<QScrollArea*>(picker.get())->widget()->layout());
    for (int i = 0; i < buttons.size(); ++i) {
      int row, col, rs, cs;
      grid->getItemPosition(grid->indexOf(buttons[i]), &row, &col, &rs, &cs);
      // Five buttons to a row: index 7 belongs in row 1, column 2.
      QCOMPARE(row, i / 5);
      QCOMPARE(col, i % 5);
    }
  }

  void emptyWithoutSheet() {
    std::unique_ptr<QWidget> picker(NewEmoticonPicker({nullptr, [](const QString&) {}}));
    QVERIFY(picker->findChildren<EmoticonButton*>().isEmpty());
  }

  void choosingReportsTheShortcut_data() {
    QTest::addColumn<QString>("shortcut");
    QTest::newRow("animated") << "(smile)";
    QTest::newRow("still") << "(beer)";
    QTest::newRow("not recognised in bodies") << "(party)";
  }

  void choosingReportsTheShortcut() {
    QFETCH(QString, shortcut);
    QStringList chosen;
    std::unique_ptr<QWidget> picker(
        NewEmoticonPicker({sheet(), [&chosen](const QString& s) { chosen << s; }}));
    for (EmoticonButton* b : picker->findChildren<EmoticonButton*>()) {
      if (b->emoji()->shortcut() == shortcut) b->click();
    }
    // Comparing the whole list also fails if no button matches, or if one click reports twice.
    QCOMPARE(chosen, QStringList{shortcut});
  }

  void popupStaysOpenUntilClosed() {
    QWidget canvas;
    canvas.resize(600, 500);
    canvas.show();
    QVERIFY(QTest::qWaitForWindowExposed(&canvas));

    QStringList chosen;
    // QPointer turns null when the popup is destroyed, which the last check relies on.
    QPointer<QWidget> popup = ShowEmoticonPopup(
        &canvas, sheet(), [&chosen](const QString& s) { chosen << s; }, 100, 300);
    QVERIFY(popup);
    QVERIFY(popup->isVisible());
    QCOMPARE(popup->size(), QSize(240, 300));
    // A top-level window's position is in screen coordinates, so the canvas offset has to be
    // mapped first.
    QCOMPARE(popup->pos(), canvas.mapToGlobal(QPoint(100, 300)));

    const QList<EmoticonButton*> buttons = popup->findChildren<EmoticonButton*>();
    QCOMPARE(buttons.size(), 22);
    buttons.first()->click();
    // The second click only reports if the first one left the popup and its buttons alive.
    buttons.last()->click();
    QCOMPARE(chosen.size(), 2);
    QVERIFY(popup->isVisible());

    popup->close();
    QTRY_VERIFY(!popup);  // deleted once closed, with its emoticons
  }
};

QTEST_MAIN(EmoticonPickerTest)
#include "emoticon_picker_test.moc"
