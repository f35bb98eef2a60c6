/*
 * Resolves the application's icon names through a constant table that gives each name up to three
 * sources. ThemeIcon tries them in order and returns the first that yields an icon, so the look
 * follows the desktop where it can.
 */
#include "ui/theme/theme_icons.hpp"

#include <QApplication>
#include <QHash>
#include <QStyle>

#include "ui/theme/theme_glyphs.hpp"

namespace velto::ui {

namespace {

// In the table an entry has either a standard pixmap or a glyph, not both: where standard is -1 a
// glyph is set, otherwise glyph is None.
struct IconSource {
  const char* freedesktop;
  int standard;  // a QStyle::StandardPixmap, or -1 for a drawn glyph
  Glyph glyph;
};

const QHash<QString, IconSource>& sources() {
  static const QHash<QString, IconSource> table{
      {"confirm", {"dialog-ok", QStyle::SP_DialogOkButton, Glyph::None}},
      {"cancel", {"dialog-cancel", QStyle::SP_DialogCancelButton, Glyph::None}},
      {"contentAdd", {"list-add", -1, Glyph::Plus}},
      {"mailSend", {"mail-send", QStyle::SP_ArrowForward, Glyph::None}},
      {"file", {"text-x-generic", QStyle::SP_FileIcon, Glyph::None}},
      {"viewRefresh", {"view-refresh", QStyle::SP_BrowserReload, Glyph::None}},
      {"visibility", {"view-visible", -1, Glyph::Eye}},
      {"search", {"edit-find", -1, Glyph::Magnifier}},
      {"settings", {"preferences-system", -1, Glyph::Gear}},
      {"info", {"dialog-information", QStyle::SP_MessageBoxInformation, Glyph::None}},
      {"home", {"go-home", QStyle::SP_DirHomeIcon, Glyph::None}},
      {"account", {"avatar-default", -1, Glyph::Person}},
      {"volumeUp", {"audio-volume-high", QStyle::SP_MediaVolume, Glyph::None}},
      {"mediaPlay", {"media-playback-start", QStyle::SP_MediaPlay, Glyph::None}},
      {"mediaVideo", {"camera-video", -1, Glyph::Camera}},
      {"question", {"dialog-question", QStyle::SP_MessageBoxQuestion, Glyph::None}},
  };
  return table;
}

}  // namespace

// "contentAdd", for example, asks the icon theme for "list-add", skips the style because standard
// is -1, and ends with the drawn plus.
QIcon ThemeIcon(const QString& name) {
  const auto it = sources().constFind(name);
  if (it == sources().constEnd()) return {};
  const QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->freedesktop));
  if (!themed.isNull()) return themed;
  if (it->standard >= 0 && QApplication::style() != nullptr) {
    const QIcon standard =
        QApplication::style()->standardIcon(static_cast<QStyle::StandardPixmap>(it->standard));
    if (!standard.isNull()) return standard;
  }
  // DrawGlyph(None) would return an icon of blank pixmaps that is not null, so the null icon is
  // made here.
  return it->glyph == Glyph::None ? QIcon() : DrawGlyph(it->glyph);
}

}  // namespace velto::ui
