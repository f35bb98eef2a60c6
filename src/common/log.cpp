/*
 * Writes timestamped lines to stderr; Logf formats its text and hands it to LogLine, which adds
 * the stamp and the newline.
 */
#include "common/log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velto {

namespace {
// Built on first use, so constructors of other static objects can log too.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(text);
  line.push_back('\n');
  // One write per line so lines from different threads never interleave.
  std::lock_guard<std::mutex> lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // n leaves out the terminator, hence the + 1, which lands on the string's own final null.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  LogLine(text);
}

}  // namespace velto
