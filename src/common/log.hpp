#pragma once
// One log line on stderr, prefixed with the local date and time ("2006/01/02 15:04:05 ").
#include <string_view>

namespace velto {

void LogLine(std::string_view text);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velto
