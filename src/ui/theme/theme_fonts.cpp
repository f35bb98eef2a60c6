/*
 * Registers the theme's font file with Qt under a family name of its own and builds QFont objects
 * from it. Font asks Family, which loads the file once and remembers the outcome; an empty family
 * sends Font to the system's fonts instead.
 */
#include "ui/theme/theme_fonts.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QStringList>
#include <atomic>

#include "common/resolve_asset.hpp"
#include "ui/theme/font_family_rename.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

// Counts up across the process so that two font files never share a family: "Velto UI", then
// "Velto UI 2".
QString uniqueFamily() {
  static std::atomic<int> n{0};
  const int i = n++;
  return i == 0 ? QStringLiteral("Velto UI") : QStringLiteral("Velto UI %1").arg(i + 1);
}

QFont defaultFont(TextStyle style) {
  switch (style) {
    case TextStyle::Monospace:
      return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    default:
      return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  }
}

}  // namespace

QString ThemeFontFile::Family() {
  std::call_once(once_, [this] {
    QFile file(path_);
    // Returning early still completes the once-flag, so a failed load is not tried again.
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray data = file.readAll();
    if (data.isEmpty()) return;
    const QByteArray renamed = RenameFontFamily(data, uniqueFamily());
    int id = renamed.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(renamed);
    // If renaming or registering the renamed copy fails, the untouched data is registered under
    // its own family name.
    if (id < 0) id = QFontDatabase::addApplicationFontFromData(data);
    if (id < 0) return;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) family_ = families.first();
  });
  return family_;
}

QFont ThemeFontFile::Font(TextStyle style, int pixelSize) {
  const QString family = Family();
  QFont font = family.isEmpty() ? defaultFont(style) : QFont(family);
  if (!family.isEmpty()) font.setStyleHint(QFont::AnyStyle, QFont::PreferMatch);
  font.setBold(style == TextStyle::Bold || style == TextStyle::BoldItalic);
  font.setItalic(style == TextStyle::Italic || style == TextStyle::BoldItalic);
  // Zero or less leaves the font's size as it was.
  if (pixelSize > 0) font.setPixelSize(pixelSize);
  return font;
}

ThemeFontFile& AppThemeFontFile() {
  static ThemeFontFile file(QString::fromStdString(velto::ResolveAsset("assets/fonts/Tahoma.ttf")));
  return file;
}

QFont ThemeFont(TextStyle style, int pixelSize) {
  return AppThemeFontFile().Font(style, pixelSize > 0 ? pixelSize : ThemeSize("text"));
}

}  // namespace velto::ui
