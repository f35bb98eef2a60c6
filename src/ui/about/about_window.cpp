/*
 * Builds the about window as one column in which the logo and a line stay put while the Markdown
 * text below them scrolls. The widgets all sit under the window in the parent tree, so deleting
 * the window frees them.
 */
#include "ui/about/about_window.hpp"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/settings/markdown_view.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/widgets/fitted_picture.hpp"

namespace velto::ui {

namespace {
constexpr int kWidth = 350;
constexpr int kHeight = 400;
}  // namespace

QWidget* NewAboutWindow(AboutProps props, QWidget* parent) {
  auto* window = new QWidget(parent, Qt::Window);
  window->setWindowTitle(QStringLiteral("About Velto™"));
  window->setFixedSize(kWidth, kHeight);
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(2 * pad, 2 * pad, 2 * pad, 2 * pad);
  column->setSpacing(pad);

  column->addWidget(new FittedPicture(props.LogoPath, QSize(150, 75), window), 0, Qt::AlignHCenter);
  auto* line = new QFrame(window);
  line->setFrameShape(QFrame::HLine);
  column->addWidget(line);

  auto* scroll = new QScrollArea(window);
  // Lets the holder follow the viewport's width, so text can wrap; the horizontal bar is off, and
  // anything wider would be out of reach.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  auto* inner = new QVBoxLayout(holder);
  inner->setContentsMargins(0, 0, 0, 0);
  auto* text = new MarkdownView(true, holder);
  text->setObjectName(QStringLiteral("aboutText"));
  text->setMarkdownText(props.Text);
  inner->addWidget(text);
  // Takes up the spare height under a short text, keeping it at the top.
  inner->addStretch(1);
  scroll->setWidget(holder);
  column->addWidget(scroll, 1);
  return window;
}

}  // namespace velto::ui
