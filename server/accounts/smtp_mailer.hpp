#pragma once
// Sends mail through an SMTP server with libcurl.
#include <string>

#include "server/accounts/mailer.hpp"
#include "server/config.hpp"

namespace velto::server {

// The URL with any user name and password taken out, for the log.
std::string SmtpUrlForLog(const std::string& url);
// TLS is required (smtps://, or STARTTLS on smtp://) except for plain smtp:// to this machine.
bool SmtpRequiresTls(const std::string& url);

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings);
  std::string Send(const Mail& mail) override;

 private:
  SmtpSettings settings_;
};

}  // namespace velto::server
