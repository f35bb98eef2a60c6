/*
 * Rewrites the name table of a TrueType or OpenType font held in memory. The header and table
 * directory are checked first, then each name record is copied, with the family-type strings
 * swapped for the new name. The rebuilt table is appended to a copy of the font and its directory
 * entry is pointed there, so no other table moves. An empty result means the input was refused.
 */
#include "ui/theme/font_family_rename.hpp"

#include <cstdint>
#include <vector>

namespace velto::ui {

namespace {

// Big-endian read. The casts to unsigned stop a byte of 0x80 or more from being sign-extended. The
// index is not checked against the font's length here, so callers compare lengths first.
std::uint16_t u16(const QByteArray& b, qsizetype at) {
  return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}
std::uint32_t u32(const QByteArray& b, qsizetype at) {
  return (std::uint32_t(u16(b, at)) << 16) | u16(b, at + 2);
}
void put16(QByteArray& b, std::uint16_t v) {
  b.append(char(v >> 8));
  b.append(char(v & 0xff));
}
void set32(QByteArray& b, qsizetype at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}

bool isFamilyName(std::uint16_t id) {
  // family, full name, PostScript name, typographic family, WWS family
  return id == 1 || id == 4 || id == 6 || id == 16 || id == 21;
}

QByteArray encodeName(std::uint16_t platform, std::uint16_t id, const QString& family) {
  QString text = family;
  // A PostScript name may not contain spaces: "Velto UI 2" is stored as "VeltoUI2".
  if (id == 6) text.remove(' ');
  QByteArray out;
  // Platform 1 stores one byte per character; the others get big-endian UTF-16.
  if (platform == 1) return text.toLatin1();
  for (QChar c : text) put16(out, c.unicode());
  return out;
}

}  // namespace

QByteArray RenameFontFamily(const QByteArray& font, const QString& family) {
  if (font.size() < 12) return {};
  const std::uint32_t version = u32(font, 0);
  if (version != 0x00010000 && version != 0x4f54544f /* OTTO */ && version != 0x74727565) return {};
  const std::uint16_t numTables = u16(font, 4);
  if (font.size() < 12 + 16 * qsizetype(numTables)) return {};

  qsizetype dirEntry = -1;
  for (std::uint16_t t = 0; t < numTables; ++t) {
    if (font.mid(12 + 16 * t, 4) == "name") dirEntry = 12 + 16 * t;
  }
  if (dirEntry < 0) return {};
  const qsizetype tableAt = u32(font, dirEntry + 8);
  const qsizetype tableLen = u32(font, dirEntry + 12);
  if (tableAt + tableLen > font.size() || tableLen < 6) return {};
  if (u16(font, tableAt) != 0) return {};  // only the plain format
  const std::uint16_t count = u16(font, tableAt + 2);
  const qsizetype strings = tableAt + u16(font, tableAt + 4);
  if (6 + 12 * qsizetype(count) > tableLen) return {};

  QByteArray records, storage;
  for (std::uint16_t r = 0; r < count; ++r) {
    const qsizetype rec = tableAt + 6 + 12 * r;
    const std::uint16_t platform = u16(font, rec), encoding = u16(font, rec + 2);
    const std::uint16_t language = u16(font, rec + 4), id = u16(font, rec + 6);
    const qsizetype len = u16(font, rec + 8), off = u16(font, rec + 10);
    if (strings + off + len > font.size()) return {};
    const QByteArray text =
        isFamilyName(id) ? encodeName(platform, id, family) : font.mid(strings + off, len);
    // Lengths and offsets are 16-bit fields in a record, so the string storage must not outgrow
    // them.
    if (storage.size() + text.size() > 0xffff) return {};
    for (std::uint16_t v : {platform, encoding, language, id, std::uint16_t(text.size()),
                            std::uint16_t(storage.size())})
      put16(records, v);
    storage += text;
  }
  QByteArray table;
  put16(table, 0);
  put16(table, count);
  // Strings begin after the 6-byte header and 12 bytes per record: 42 for three records.
  put16(table, std::uint16_t(6 + records.size()));
  table += records;
  table += storage;

  // The new table goes at the end, word-aligned; the old one stays as unused bytes.
  QByteArray out = font;
  while (out.size() % 4 != 0) out.append('\0');
  const qsizetype newAt = out.size();
  out += table;
  while (out.size() % 4 != 0) out.append('\0');
  std::uint32_t sum = 0;
  // The checksum adds 32-bit words modulo 2^32. The padding above keeps the last read inside the
  // buffer, while the length stored below leaves the padding out.
  for (qsizetype i = newAt; i < out.size(); i += 4) sum += u32(out, i);
  set32(out, dirEntry + 4, sum);
  set32(out, dirEntry + 8, std::uint32_t(newAt));
  set32(out, dirEntry + 12, std::uint32_t(table.size()));
  return out;
}

}  // namespace velto::ui
