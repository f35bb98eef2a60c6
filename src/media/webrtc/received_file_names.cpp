/*
 * Turns the name a peer announces into a plain file name and moves a finished download into a
 * folder without replacing anything. SafeFileName cuts, cleans and shortens the name;
 * PlaceWithoutOverwrite tries a name and then its forms from NumberedName until one is free. The
 * file system itself reports a taken name as the move is tried, so two transfers ending together
 * cannot claim the same one.
 */
#include "media/webrtc/received_file_names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/utf8.hpp"

namespace velto::webrtc {
namespace {

// Bounds the search for a free name. The longest suffix is " (9999)", 7 bytes, so a name of 200
// bytes grows to at most 207.
constexpr int kMaxAttempts = 10000;

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Backs up while the first byte left out is a continuation byte. With limit 3, two ASCII letters
  // followed by a two-byte letter give end = 2, so that letter is dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Position of the extension's dot, or npos; a leading dot does not start one.
std::size_t extensionDot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string SafeFileName(std::string_view announced) {
  const std::size_t slash = announced.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? announced : announced.substr(slash + 1);

  std::string clean;
  clean.reserve(last.size());
  const auto* p = reinterpret_cast<const unsigned char*>(last.data());
  std::size_t n = last.size();
  while (n > 0) {
    const std::size_t len = protocol::utf8::SequenceLength(p, n);
    // A byte that starts no valid sequence is replaced alone, and reading resumes at the byte
    // after it.
    if (len == 0) {
      clean += protocol::utf8::kReplacement;
      ++p;
      --n;
      continue;
    }
    // C0 controls, DEL and C1 controls (U+0080..U+009F) go.
    const bool control = (len == 1 && (*p < 0x20 || *p == 0x7F)) ||
                         (len == 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F);
    if (!control) clean.append(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
  }

  // Comes after the controls are dropped, since removing one can expose a leading dot. ".." ends
  // up empty and ".profile" becomes "profile".
  const std::size_t first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? std::string() : clean.substr(first);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  if (clean.empty()) return "received file";

  if (clean.size() > kMaxNameBytes) {
    const std::size_t dot = extensionDot(clean);
    std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(clean).substr(dot);
    // An ending over 50 bytes is cut like the rest of the name. A 300-byte name ending in ".pdf"
    // keeps 196 bytes of stem and the 4 of its extension.
    if (ext.size() > kMaxNameBytes / 4) ext = {};
    const std::string stem(cutUtf8(std::string_view(clean).substr(0, clean.size() - ext.size()),
                                   kMaxNameBytes - ext.size()));
    clean = stem + std::string(ext);
  }
  return clean;
}

std::string NumberedName(std::string_view name, int attempt) {
  if (attempt == 0) return std::string(name);
  const std::size_t dot = extensionDot(name);
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(attempt) + ")" + std::string(ext);
}

std::filesystem::path DownloadsFolder(const std::filesystem::path& home) {
  return home / "Downloads";
}

std::filesystem::path PlaceWithoutOverwrite(const std::filesystem::path& temporary,
                                            const std::filesystem::path& folder,
                                            const std::string& name, std::string& error) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path target = folder / NumberedName(name, attempt);
    // Atomic "rename unless taken"; where the file system lacks it, a hard link does the same.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (::link(temporary.c_str(), target.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return target;
      }
      err = errno;
    }
    // Only a taken name is worth another number; an error such as a missing folder or another file
    // system ends the search.
    if (err != EEXIST) {
      error = std::strerror(err);
      return {};
    }
  }
  error = "too many files named " + name;
  return {};
}

}  // namespace velto::webrtc
