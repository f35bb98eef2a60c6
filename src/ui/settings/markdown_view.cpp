/*
 * Keeps a text browser exactly as tall as its document, so that the page around it does the
 * scrolling. New text and a changed width both end in the same height calculation.
 */
#include "ui/settings/markdown_view.hpp"

#include <QResizeEvent>
#include <QTextDocument>
#include <cmath>

namespace velto::ui {

MarkdownView::MarkdownView(bool followLinks, QWidget* parent) : QTextBrowser(parent) {
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WordWrap);
  setOpenLinks(followLinks);
  setOpenExternalLinks(followLinks);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Blends into the page it sits on rather than looking like an input field.
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
}

void MarkdownView::setMarkdownText(const QString& markdown) {
  document()->setMarkdown(markdown,
                          QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                          QTextDocument::MarkdownNoHTML));
  fitHeight();
}

void MarkdownView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  // Setting the height causes another resize event; acting on width changes alone keeps that event
  // from starting a further round.
  if (event->size().width() != event->oldSize().width()) fitHeight();
}

void MarkdownView::fitHeight() {
  // The wrapping width comes first, because the document's height depends on where its lines
  // break. The result is rounded up: 40.2 becomes 41, so the last line is not cut.
  document()->setTextWidth(viewport()->width());
  const int height = static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
  if (height != this->height()) setFixedHeight(height);
}

}  // namespace velto::ui
