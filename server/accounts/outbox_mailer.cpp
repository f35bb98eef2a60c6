/*
 * Stores each mail by writing it under a ".part" name and renaming it once complete; failures to
 * write or rename come back as text.
 */
#include "server/accounts/outbox_mailer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace velto::server {

OutboxMailer::OutboxMailer(std::string directory) : dir_(std::move(directory)) {}

std::string OutboxMailer::Send(const Mail& mail) {
  namespace fs = std::filesystem;
  // A directory that could not be made shows up below, when the file fails to open.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // The file name holds nothing the user chose.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[96];
  // The counter separates mails of the same microsecond, the process id those of other processes.
  std::snprintf(
      name, sizeof name, "%lld-%d-%u.eml",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
      static_cast<int>(getpid()), sequence_.fetch_add(1));
  fs::path final = fs::path(dir_) / name;
  fs::path partial = final;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write to the outbox " + dir_;
    out << "To: " << mail.to << "\r\nSubject: " << mail.subject
        << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        << mail.text;
    // Buffered text may fail only when it is flushed, so this is checked before the rename.
    if (!out.flush()) return "cannot write to the outbox " + dir_;
  }
  // Readers of the outbox only ever see whole mails.
  fs::rename(partial, final, ec);
  if (ec) return "cannot write to the outbox " + dir_ + ": " + ec.message();
  return {};
}

}  // namespace velto::server
