#pragma once
// Writes each mail as one RFC 5322 file into a directory, for a local setup without SMTP.
#include <atomic>
#include <string>

#include "server/accounts/mailer.hpp"

namespace velto::server {

class OutboxMailer final : public Mailer {
 public:
  explicit OutboxMailer(std::string directory);
  std::string Send(const Mail& mail) override;

 private:
  std::string dir_;
  std::atomic<unsigned> sequence_{0};
};

}  // namespace velto::server
