#pragma once
// Outgoing mail. Sending may block (SMTP): call off the io threads.
#include <string>

namespace velto::server {

struct Mail {
  std::string to;
  std::string subject;
  std::string text;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Empty on success, otherwise why the mail could not be sent.
  virtual std::string Send(const Mail& mail) = 0;
};

// Mail text for a verification code.
Mail VerificationMail(const std::string& to, const std::string& user, const std::string& code,
                      int validMinutes);

}  // namespace velto::server
