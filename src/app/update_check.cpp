/*
 * Asks for the latest version and notifies the user if it is newer than the running one.
 * CheckForUpdates runs RunUpdateCheck in the background, which tries the configured endpoint, then
 * an address derived from the chat server, and compares the version found with its own. Only a
 * newer release leads back to the UI thread.
 */
#include "app/update_check.hpp"

#include <QWidget>
#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "net/http_get.hpp"
#include "protocol/json_reader.hpp"

namespace velto::app {

namespace {

// The leading "1.2.3" of a version text, with an optional "v" before it.
std::vector<unsigned long long> numericPart(std::string_view v) {
  std::vector<unsigned long long> parts;
  std::size_t i = 0;
  if (i < v.size() && (v[i] == 'v' || v[i] == 'V')) ++i;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
    unsigned long long n = 0;
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i)
      n = n * 10 + static_cast<unsigned>(v[i] - '0');
    parts.push_back(n);
    // A dot is passed only when a digit follows, so "v1.2.3-beta" gives 1, 2, 3 and "1.2." gives
    // 1, 2. Text with no leading number gives an empty list.
    if (i + 1 < v.size() && v[i] == '.' && std::isdigit(static_cast<unsigned char>(v[i + 1])))
      ++i;
    else
      break;
  }
  return parts;
}

struct VersionAnswer {
  std::string version;
  std::string url;  // read, not used
};

// The answer's two members; anything that is not a JSON object leaves both empty.
VersionAnswer decodeAnswer(std::string_view body) {
  protocol::JsonReader r(body);
  VersionAnswer answer, none;
  if (!r.Consume('{')) return none;
  if (r.Consume('}')) return r.AtEnd() ? answer : none;
  do {
    std::string_view key;
    std::string scratch;
    if (r.Peek() != '"' || !r.ReadKey(key, scratch) || !r.Consume(':')) return none;
    std::string* into = key == "version" ? &answer.version : key == "url" ? &answer.url : nullptr;
    // A version or url that is not a string is skipped like an unknown member and stays empty.
    if (into != nullptr && r.Peek() == '"') {
      if (!r.ReadString(*into)) return none;
    } else if (!r.SkipValue(1)) {
      return none;
    }
  } while (r.Consume(','));
  // Text after the closing brace rejects the whole answer, including members already read.
  if (!r.Consume('}') || !r.AtEnd()) return none;
  return answer;
}

}  // namespace

std::string FallbackVersionAddress(std::string address) {
  // Only the first "ws" is replaced, so "ws" becomes "http" and "wss" becomes "https" with its
  // last letter kept.
  if (auto at = address.find("ws"); at != std::string::npos) address.replace(at, 2, "http");
  const std::string cable = "/cable";
  if (address.size() >= cable.size() &&
      address.compare(address.size() - cable.size(), cable.size(), cable) == 0)
    address.erase(address.size() - cable.size());
  return address + "/version";
}

VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  auto x = numericPart(a), y = numericPart(b);
  if (x.empty() || y.empty()) return {};
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0". Parts compare as numbers:
  // "1.10" is later than "1.9", because 10 is greater than 9.
  x.resize(std::max(x.size(), y.size()), 0);
  y.resize(x.size(), 0);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return {true, x[i] < y[i] ? -1 : 1};
  return {true, 0};
}

UpdateCheckResult RunUpdateCheck(const std::string& serverAddress,
                                 const UpdateCheckOptions& options) {
  UpdateCheckResult result;
  std::string address = options.endpoint;
  net::HttpResponse response = net::HttpGet(address, options.timeout);
  // Status 0 is taken as no answer, and only then is the fallback tried. If that stays silent too,
  // answeredBy is left unset.
  if (response.status == 0) {
    address = FallbackVersionAddress(serverAddress);
    response = net::HttpGet(address, options.timeout);
    if (response.status == 0) return result;
  }
  result.answeredBy = address;
  // Any status will do: a 404 that carries a version is still an answer.
  result.version = decodeAnswer(response.body).version;
  if (result.version.empty()) return result;
  const VersionOrder order = CompareVersions(result.version, options.ownVersion);
  // A version we cannot order is not announced: only a later release is news.
  result.newer = order.comparable && order.order > 0;
  return result;
}

void CheckForUpdates(VeltoApp& app, UpdateCheckOptions options) {
  // Read before the task starts, so the check works on its own copy of the address.
  std::string server = app.serverAddress();
  app.runInBackground([&app, server = std::move(server), options = std::move(options)] {
    UpdateCheckResult result = RunUpdateCheck(server, options);
    if (!result.newer) return;
    Logf("[Update] New version available: %s", result.version.c_str());
    app.postToUi([&app, version = result.version] {
      // The main window may have gone while the check ran, as SignOut clears this pointer; then
      // there is no notification.
      if (app.Main.window == nullptr) return;
      app.notify("Velto Update", "A new version (" + version + ") is available!");
    });
  });
}

}  // namespace velto::app
