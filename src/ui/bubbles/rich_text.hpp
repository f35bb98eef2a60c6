#pragma once
// A message body as the row of widgets that shows it: plain-text labels and emoticons.
#include <QString>
#include <QWidget>
#include <vector>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

inline constexpr int kBubbleEmojiSize = 24;

// In body order; never empty. Shortcuts without frames (or without a sheet) stay text. Labels
// are plain text and do not wrap. The widgets have no parent yet.
std::vector<QWidget*> parseRichText(const QString& body, const SlicerPtr& sheet);

}  // namespace velto::ui
