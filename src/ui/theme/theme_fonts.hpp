#pragma once
// The one font file every text style is drawn with, loaded once and kept.
#include <QFont>
#include <QString>
#include <mutex>

namespace velto::ui {

enum class TextStyle { Regular, Bold, Italic, BoldItalic, Monospace, Symbol };

class ThemeFontFile {
 public:
  explicit ThemeFontFile(QString path) : path_(std::move(path)) {}
  // The family the file was registered under; read and registered on the first call only.
  // Empty when the file is missing or not a font.
  QString Family();
  // The file's font in the given style and pixel size; the default font for that style when
  // the file is unusable.
  QFont Font(TextStyle style, int pixelSize);

 private:
  QString path_;
  std::once_flag once_;
  QString family_;
};

// "assets/fonts/Tahoma.ttf", found with ResolveAsset.
ThemeFontFile& AppThemeFontFile();
// AppThemeFontFile's font; pixelSize 0 means the theme's "text" size.
QFont ThemeFont(TextStyle style, int pixelSize = 0);

}  // namespace velto::ui
