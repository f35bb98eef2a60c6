#pragma once
// Six-digit e-mail codes. Only a salted hash of a code is kept, never the code itself.
#include <string>
#include <string_view>

namespace velto::server {

std::string NewVerificationCode();
// "salt-hex:hash-hex".
std::string HashVerificationCode(std::string_view code);
bool VerificationCodeMatches(std::string_view stored, std::string_view code);

}  // namespace velto::server
