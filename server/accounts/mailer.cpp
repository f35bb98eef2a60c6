/*
 * Builds the verification mail by putting the name, code and validity into a fixed plain text with
 * CRLF line ends.
 */
#include "server/accounts/mailer.hpp"

namespace velto::server {

Mail VerificationMail(const std::string& to, const std::string& user, const std::string& code,
                      int validMinutes) {
  Mail m;
  m.to = to;
  m.subject = "Your Velto verification code";
  m.text = "Hello " + user + ",\r\n\r\nYour verification code: " + code +
           "\r\n\r\nIt is valid for " + std::to_string(validMinutes) + " minutes.\r\n";
  return m;
}

}  // namespace velto::server
