/*
 * Checks the theme from its lookup tables up to painted pixels. The first tests compare colours,
 * sizes, the palette and style metrics with fixed values or with each other, so the palette and
 * style cannot drift from the tables. The font tests load a copy of a system font and also try
 * files that are unusable. The last two slots install the theme on the application and look at
 * real widgets; that change outlasts them, so they follow the tests that expect an unthemed
 * application.
 */
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_palette.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/theme/velto_style.hpp"
#include "ui/theme/velto_theme.hpp"

using namespace velto::ui;

// Makes the enums usable as test data columns; the macro must stand outside any namespace.
Q_DECLARE_METATYPE(velto::ui::ThemeVariant)
Q_DECLARE_METATYPE(velto::ui::TextStyle)

namespace {

// A path found on some Linux systems. The tests that need a real font skip themselves when it is
// absent.
const char* kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

}  // namespace

class ThemeTest : public QObject {
  Q_OBJECT
 private slots:
  void colours_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("want");
    QTest::newRow("background") << "background" << QColor(255, 255, 255, 255);
    QTest::newRow("inputBackground") << "inputBackground" << QColor(255, 255, 255, 255);
    QTest::newRow("button") << "button" << QColor(245, 245, 245, 255);
    QTest::newRow("primary") << "primary" << QColor(0, 120, 215, 255);
    QTest::newRow("success") << "success" << QColor(125, 190, 0, 255);
    // Black with alpha 50, so what is behind the handle shows through. The pixel test at the end
    // relies on this value.
    QTest::newRow("scrollBar") << "scrollBar" << QColor(0, 0, 0, 50);
    QTest::newRow("separator") << "separator" << QColor(210, 210, 210, 255);
  }
  void colours() {
    QFETCH(QString, name);
    QFETCH(QColor, want);
    // Colours from the theme's own table are the same in both variants, so the variant must not
    // affect them.
    QCOMPARE(ThemeColor(name, ThemeVariant::Light), want);
    QCOMPARE(ThemeColor(name, ThemeVariant::Dark), want);
    QCOMPARE(VeltoTheme{}.Color(name, ThemeVariant::Dark), want);
  }

  void unknownColoursFollowTheDefaultTheme_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("hover") << "hover";
    QTest::newRow("foreground") << "foreground";
    QTest::newRow("menuBackground") << "menuBackground";
  }
  void unknownColoursFollowTheDefaultTheme() {
    QFETCH(QString, name);
    const QColor light = ThemeColor(name, ThemeVariant::Light);
    const QColor dark = ThemeColor(name, ThemeVariant::Dark);
    QCOMPARE(light, DefaultThemeColor(name, ThemeVariant::Light));
    QCOMPARE(dark, DefaultThemeColor(name, ThemeVariant::Dark));
    // Guards against a lookup that ignores the variant when it falls back: these names must differ
    // between light and dark.
    QVERIFY(light != dark);
  }

  void unheardOfColourIsTransparent() {
    // A name that neither table knows yields a fully transparent colour and not an arbitrary
    // visible one.
    QCOMPARE(ThemeColor("noSuchColour", ThemeVariant::Light).alpha(), 0);
    QCOMPARE(ThemeColor("noSuchColour", ThemeVariant::Dark).alpha(), 0);
  }

  void sizes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("want");
    QTest::newRow("text") << "text" << 14;
    QTest::newRow("padding") << "padding" << 8;
    QTest::newRow("scrollBar") << "scrollBar" << 12;
    QTest::newRow("helperText") << "helperText" << 11;
    QTest::newRow("iconInline") << "iconInline" << 20;
    QTest::newRow("inputBorder") << "inputBorder" << 1;
    // The expected value is read from the default theme when the test runs, so this row checks the
    // fallback itself and no particular number.
    QTest::newRow("not in the table") << "headingText" << DefaultThemeSize("headingText");
  }
  void sizes() {
    QFETCH(QString, name);
    QFETCH(int, want);
    QCOMPARE(ThemeSize(name), want);
    QCOMPARE(VeltoTheme{}.Size(name), want);
  }

  void paletteCarriesTheColours_data() {
    // Roles travel as plain int and are cast back in the test, which saves declaring another
    // metatype.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("colour");
    QTest::newRow("Window") << int(QPalette::Window) << "background";
    QTest::newRow("Base") << int(QPalette::Base) << "inputBackground";
    QTest::newRow("Button") << int(QPalette::Button) << "button";
    QTest::newRow("Highlight") << int(QPalette::Highlight) << "primary";
    QTest::newRow("Mid") << int(QPalette::Mid) << "separator";
    QTest::newRow("Text") << int(QPalette::Text) << "foreground";
  }
  void paletteCarriesTheColours() {
    QFETCH(int, role);
    QFETCH(QString, colour);
    const QPalette p = VeltoPalette(ThemeVariant::Light);
    // Asks for the Active group explicitly, since a palette can hold different colours for
    // disabled and inactive widgets.
    QCOMPARE(p.color(QPalette::Active, QPalette::ColorRole(role)),
             ThemeColor(colour, ThemeVariant::Light));
  }

  void styleMetricsCarryTheSizes_data() {
    QTest::addColumn<int>("metric");
    QTest::addColumn<QString>("size");
    QTest::newRow("scroll bar") << int(QStyle::PM_ScrollBarExtent) << "scrollBar";
    QTest::newRow("layout margin") << int(QStyle::PM_LayoutLeftMargin) << "padding";
    QTest::newRow("layout spacing") << int(QStyle::PM_LayoutVerticalSpacing) << "padding";
    QTest::newRow("button icon") << int(QStyle::PM_ButtonIconSize) << "iconInline";
    QTest::newRow("small icon") << int(QStyle::PM_SmallIconSize) << "iconInline";
    QTest::newRow("frame") << int(QStyle::PM_DefaultFrameWidth) << "inputBorder";
  }
  void styleMetricsCarryTheSizes() {
    QFETCH(int, metric);
    QFETCH(QString, size);
    // A style that is not installed is enough here, because the metrics must not depend on the
    // application or on a widget.
    VeltoStyle style;
    QCOMPARE(style.pixelMetric(QStyle::PixelMetric(metric)), ThemeSize(size));
  }

  void everyStyleUsesTheFontFile_data() {
    QTest::addColumn<TextStyle>("style");
    QTest::newRow("regular") << TextStyle::Regular;
    QTest::newRow("bold") << TextStyle::Bold;
    QTest::newRow("italic") << TextStyle::Italic;
    QTest::newRow("bold italic") << TextStyle::BoldItalic;
    QTest::newRow("monospace") << TextStyle::Monospace;
    QTest::newRow("symbol") << TextStyle::Symbol;
  }
  void everyStyleUsesTheFontFile() {
    QFETCH(TextStyle, style);
    if (!QFile::exists(kSystemFont)) QSKIP("no TrueType font to copy");
    QTemporaryDir dir;
    const QString path = dir.filePath("Tahoma.ttf");
    QVERIFY(QFile::copy(kSystemFont, path));
    ThemeFontFile file(path);
    const QString family = file.Family();
    QVERIFY(!family.isEmpty());

    const QFont font = file.Font(style, 14);
    // QFontInfo reports the font that was actually matched, whereas QFont would merely repeat the
    // family that was requested.
    QCOMPARE(QFontInfo(font).family(), family);
    // The glyphs come from the file itself, even where an installed family of the same name
    // has a bold face of its own.
    const QRawFont raw = QRawFont::fromFont(font);
    QCOMPARE(raw.familyName(), family);
    QFile source(kSystemFont);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // The head table contains a checksum adjustment computed over the whole font, so equal tables
    // show that the glyphs come from this very file and not from another font with the same family
    // name.
    QCOMPARE(raw.fontTable("head"), QRawFont(source.readAll(), 14).fontTable("head"));
    QCOMPARE(QFontInfo(font).pixelSize(), 14);
    const bool bold = style == TextStyle::Bold || style == TextStyle::BoldItalic;
    // Only the two bold styles may ask for bold, although a single font file serves all six.
    QCOMPARE(font.bold(), bold);
  }

  void defaultFontsWhenTheFileIsUnusable_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("create");
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << true;
    // Has a plausible size but is not a font, so the loader has to reject the content and not just
    // an empty file.
    QTest::newRow("garbage") << QByteArray(4096, '\x42') << true;
    // The explicit length matters: the data contains zero bytes, and a plain C string would end at
    // the first one.
    QTest::newRow("truncated font") << QByteArray("\x00\x01\x00\x00\x00\x09", 6) << true;
  }
  void defaultFontsWhenTheFileIsUnusable() {
    QFETCH(QByteArray, content);
    QFETCH(bool, create);
    QTemporaryDir dir;
    const QString path = dir.filePath("Tahoma.ttf");
    if (create) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    ThemeFontFile file(path);
    // An empty family is how callers can tell that the file could not be used.
    QVERIFY(file.Family().isEmpty());
    QCOMPARE(file.Font(TextStyle::Regular, 14).family(),
             QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    // The monospace style must fall back to the system's fixed font, not to the general font that
    // the regular style gets.
    QCOMPARE(file.Font(TextStyle::Monospace, 14).family(),
             QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // The fallback still honours the requested weight.
    QVERIFY(file.Font(TextStyle::Bold, 14).bold());
  }

  void fontFileIsReadOnce() {
    if (!QFile::exists(kSystemFont)) QSKIP("no TrueType font to copy");
    QTemporaryDir dir;
    const QString path = dir.filePath("Tahoma.ttf");
    QVERIFY(QFile::copy(kSystemFont, path));
    ThemeFontFile file(path);
    const QString family = file.Family();
    QVERIFY(!family.isEmpty());
    // With the file gone, a second attempt to read it would fail, so a stable family below proves
    // that the first result is kept.
    QVERIFY(QFile::remove(path));
    for (int i = 0; i < 20; ++i) {
      QCOMPARE(file.Family(), family);
      QCOMPARE(QFontInfo(file.Font(TextStyle::Bold, 14)).family(), family);
    }
    // Twenty rounds of lookups must not register the font again; the family is listed once.
    QCOMPARE(QFontDatabase::families().count(family), 1);
  }

  void iconsForEveryNameInUse() {
    for (const char* name : {"confirm", "cancel", "contentAdd", "mailSend", "file", "viewRefresh",
                             "visibility", "search", "settings", "info", "home", "account",
                             "volumeUp", "mediaPlay", "mediaVideo", "question"}) {
      const QIcon icon = ThemeIcon(name);
      // The message argument prints the name, so a failure inside the loop shows which icon is
      // missing.
      QVERIFY2(!icon.isNull(), name);
      // An icon object can exist without being able to draw anything, so it is also rendered at
      // 20, the theme's inline icon size.
      QVERIFY2(!icon.pixmap(20).isNull(), name);
    }
    // An unknown name gives a null icon and no placeholder, which a caller can test for.
    QVERIFY(ThemeIcon("noSuchIcon").isNull());
  }

  // Last: it changes the whole application.
  void installedThemeReachesWidgets() {
    InstallVeltoTheme(*qApp);
    QCOMPARE(qApp->palette().color(QPalette::Window), QColor(255, 255, 255));
    QCOMPARE(qApp->palette().color(QPalette::Highlight), QColor(0, 120, 215));
    QCOMPARE(qApp->font().pixelSize(), 14);
    const QString family = AppThemeFontFile().Family();
    // Without a usable font file the application runs on a system font, whose family differs
    // between machines, so the check is left out.
    if (!family.isEmpty()) QCOMPARE(qApp->font().family(), family);

    QWidget w;
    auto* layout = new QVBoxLayout(&w);
    // No margins or spacing are set here. The eights come from the style's layout metrics, which
    // follow the padding size.
    QCOMPARE(layout->contentsMargins(), QMargins(8, 8, 8, 8));
    QCOMPARE(layout->spacing(), 8);
    QScrollBar bar(Qt::Vertical);
    // The bar is never shown, and showing is what normally polishes a widget, so it is done by
    // hand before the size is asked for.
    bar.ensurePolished();
    QCOMPARE(bar.sizeHint().width(), 12);
  }

  // The looks the style draws itself, seen in the pixels they paint on white.
  void styleDrawsScrollBarsLinesAndFilledButtons() {
    // Installed again so that this slot also works when it is run alone.
    InstallVeltoTheme(*qApp);
    // Paints a widget onto an opaque white image, so translucent colours blend into values that
    // can be computed beforehand.
    auto onWhite = [](QWidget& w) {
      w.ensurePolished();
      QImage image(w.size(), QImage::Format_ARGB32);
      image.fill(Qt::white);
      w.render(&image);
      return image;
    };

    // A translucent black handle (alpha 50) over a transparent track, no arrows: the handle
    // takes half of a bar whose page is half of the whole, starting at the top.
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100);
    // The whole is the range plus one page, 100 + 100 = 200, so the handle gets 100 / 200 of the
    // 200 pixel bar, which is y 0 to 99 at value 0.
    bar.setPageStep(100);
    bar.resize(12, 200);
    const QImage barImage = onWhite(bar);
    // Black at alpha 50 over white leaves 255 * (1 - 50 / 255) = 205 on each channel.
    QCOMPARE(barImage.pixelColor(6, 50), QColor(205, 205, 205));
    QCOMPARE(barImage.pixelColor(6, 150), QColor(Qt::white));
    QCOMPARE(barImage.pixelColor(0, 50), QColor(Qt::white));  // the handle's margin
    // At the maximum the handle fills the lower half, so y 150, white before, now shows the
    // handle.
    bar.setValue(100);
    QCOMPARE(onWhite(bar).pixelColor(6, 150), QColor(205, 205, 205));

    // A horizontal line is one pixel high in the separator colour.
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    holder.resize(100, 100);
    holder.ensurePolished();
    line->ensurePolished();
    // The holder is never shown, so the layout has to be run by hand to give the line its height.
    layout->activate();
    QCOMPARE(line->height(), 1);
    QCOMPARE(onWhite(*line).pixelColor(50, 0), QColor(210, 210, 210));

    // Filled buttons: accent for "high", green for "success", the usual face otherwise.
    for (const auto& [importance, face] :
         {std::pair{"high", QColor(0, 120, 215)}, std::pair{"success", QColor(125, 190, 0)}}) {
      QPushButton button("Go");
      // The style reads this dynamic property when it paints. It is set before the button is first
      // polished or drawn.
      button.setProperty("importance", QString::fromLatin1(importance));
      button.resize(button.sizeHint());
      // The button must be taller than its line of text, which leaves room for padding.
      QVERIFY(button.sizeHint().height() > button.fontMetrics().height());
      // Three pixels in from the left at half height is meant to hit the bare face, past the edge
      // and before the label.
      QCOMPARE(onWhite(button).pixelColor(3, button.height() / 2), face);
    }
    QPushButton plain("Go");
    plain.resize(plain.sizeHint());
    // Without the property the button must not get the accent colour, so a style that filled every
    // button would fail here.
    QVERIFY(onWhite(plain).pixelColor(3, plain.height() / 2) != QColor(0, 120, 215));
  }
};

QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
