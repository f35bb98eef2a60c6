#pragma once
// Sends mail through an SMTP server with libcurl.
#include <string>

#include "server/config.hpp"
#include "server/mailer.hpp"

namespace velto::server {

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings);
  std::string Send(const Mail& mail) override;

 private:
  SmtpSettings settings_;
};

}  // namespace velto::server
