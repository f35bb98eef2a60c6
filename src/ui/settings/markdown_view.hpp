#pragma once
// A Markdown text shown as rich text, as tall as its text so that it never scrolls by itself;
// put it in a scroll container instead. HTML in the text is shown as written, never obeyed.
#include <QString>
#include <QTextBrowser>

namespace velto::ui {

class MarkdownView : public QTextBrowser {
 public:
  // With followLinks, a click on a link opens it in the desktop's browser; otherwise links do
  // nothing.
  explicit MarkdownView(bool followLinks, QWidget* parent = nullptr);

  // Replaces what the view shows.
  void setMarkdownText(const QString& markdown);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitHeight();
};

}  // namespace velto::ui
