#pragma once
// Gives a TrueType font a family name of its own.
#include <QByteArray>
#include <QString>

namespace velto::ui {

// The font with its family and full names replaced. A family name no installed font shares
// keeps the toolkit from taking a bold or italic face from another file of the same family: it
// emboldens and slants this one instead. Empty when the data is not a font this can edit.
QByteArray RenameFontFamily(const QByteArray& font, const QString& family);

}  // namespace velto::ui
