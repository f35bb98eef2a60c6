/*
 * Builds a plain-text message and hands it to libcurl, which runs the SMTP exchange inside one
 * blocking call to Send. An empty result means success, anything else is the error text. The URL
 * helpers share one parser: one removes the user info for logging, the other decides from scheme
 * and host whether Send insists on TLS.
 */
#include "server/accounts/smtp_mailer.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace velto::server {

namespace {

// The message and how far libcurl has read it. It can live on Send's stack because
// curl_easy_perform returns only when the transfer is over.
struct Reader {
  std::string data;
  std::size_t offset = 0;
};

// libcurl calls this repeatedly; once offset reaches the end, the result is 0, which tells it that
// the upload is complete.
std::size_t readPayload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reader*>(user);
  std::size_t n = std::min(size * count, r->data.size() - r->offset);
  std::memcpy(buffer, r->data.data() + r->offset, n);
  r->offset += n;
  return n;
}

}  // namespace

namespace {
// scheme://[userinfo@]host[:port][/...]: the host part and where the authority starts and ends.
struct Authority {
  std::size_t begin = std::string::npos;  // after "://"
  std::size_t end = std::string::npos;    // the first '/', '?' or '#' after begin, or size
  std::size_t at = std::string::npos;     // the last '@' within, when there is one
};

Authority authorityOf(const std::string& url) {
  Authority a;
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return a;
  a.begin = scheme + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string::npos) a.end = url.size();
  auto at = url.rfind('@', a.end - 1);
  if (at != std::string::npos && at >= a.begin) a.at = at;
  return a;
}
}  // namespace

std::string SmtpUrlForLog(const std::string& url) {
  Authority a = authorityOf(url);
  if (a.at == std::string::npos) return url;
  return url.substr(0, a.begin) + url.substr(a.at + 1);
}

bool SmtpRequiresTls(const std::string& url) {
  if (url.rfind("smtp://", 0) != 0) return true;
  Authority a = authorityOf(url);
  std::size_t hostBegin = a.at == std::string::npos ? a.begin : a.at + 1;
  std::string host = url.substr(hostBegin, a.end - hostBegin);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host has colons of its own, so the brackets delimit it: in "[::1]:25" the ']' is at
    // 4, and 3 characters from position 1 give "::1". Without a closing bracket the host becomes
    // empty, and TLS is required.
    host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  return !(host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0);
}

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
  // libcurl keeps only the pointer to the recipient list, so the guard must hold it until the
  // transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptGuard(rcpt, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  // String options are copied by libcurl, so a temporary is enough here.
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + settings_.from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  if (!settings_.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  // smtps:// is TLS from the start; smtp:// must upgrade with STARTTLS, so that the password
  // and the codes never cross the network in the clear, unless the server is on this machine.
  curl_easy_setopt(
      c, CURLOPT_USE_SSL,
      static_cast<long>(SmtpRequiresTls(settings_.url) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readPayload);
  curl_easy_setopt(c, CURLOPT_READDATA, &payload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Bounds the whole transfer, and so how long the calling thread can be blocked in it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::string("SMTP: ") + curl_easy_strerror(rc);
  return {};
}

}  // namespace velto::server
