#pragma once
// Writes text as a JSON string literal in the envelope's escaping rules.
#include <string>
#include <string_view>

namespace velto::protocol {

// Appends the quoted JSON string for text. "<", ">" and "&" become \u003c, \u003e, \u0026 so the
// frame can sit inside HTML without change; U+2028 and U+2029 are escaped for JavaScript readers;
// control characters are escaped; each byte that does not belong to well-formed UTF-8 becomes
// \ufffd, so the output is always valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace velto::protocol
