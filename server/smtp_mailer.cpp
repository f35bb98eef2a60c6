/*
 * Sends one plain-text mail per call over a fresh libcurl handle. Send joins headers and body into
 * one string, which curl pulls through readPayload in pieces while curl_easy_perform blocks the
 * calling thread. The result is empty on success and an error text otherwise.
 */
#include "server/smtp_mailer.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace velto::server {

namespace {

struct Reader {
  std::string data;
  std::size_t offset = 0;
};

std::size_t readPayload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reader*>(user);
  // With 100 bytes left and room for 64, successive calls return 64, 36 and then 0, which tells
  // curl the data has ended.
  std::size_t n = std::min(size * count, r->data.size() - r->offset);
  std::memcpy(buffer, r->data.data() + r->offset, n);
  r->offset += n;
  return n;
}

}  // namespace

SmtpMailer::SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string SmtpMailer::Send(const Mail& mail) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "cannot start the SMTP client";
  Reader payload;
  payload.data = "From: " + settings_.from + "\r\nTo: " + mail.to + "\r\nSubject: " + mail.subject +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + mail.text;
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
  // curl does not copy the recipient list, so it has to live until the transfer is over; the guard
  // then frees it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptGuard(rcpt, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + settings_.from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  if (!settings_.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  // smtp:// upgrades with STARTTLS when the server offers it; smtps:// is TLS from the start.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readPayload);
  curl_easy_setopt(c, CURLOPT_READDATA, &payload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Bounds the whole transfer to 30 seconds, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for timeouts, which do not suit a process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::string("SMTP: ") + curl_easy_strerror(rc);
  return {};
}

}  // namespace velto::server
