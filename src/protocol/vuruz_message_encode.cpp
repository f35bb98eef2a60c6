/*
 * Builds the JSON text of a VuruzMessage by appending to one string, in a fixed key order.
 * AppendJson reserves room using sizeHint, then writes nine keys that are present even when their
 * values are empty, then the optional ones, which are left out when empty or unset. EncodeJson and
 * EncodeFrame both start from an empty string and go through AppendJson, so their object text is
 * the same.
 */
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/json_string_writer.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::protocol {
namespace {

void appendList(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonString(out, items[i]);
  }
  out.push_back(']');
}

// key includes the leading comma, the quotes and the colon.
void appendOptionalText(std::string& out, std::string_view key, const std::string& value) {
  // Leaving before the key is written matters: a key without a value would break the object.
  if (value.empty()) return;
  out += key;
  AppendJsonString(out, value);
}

// An estimate only: a low result costs a reallocation, not correctness, because the string still
// grows as needed.
std::size_t sizeHint(const VuruzMessage& m) {
  std::size_t n = 160;  // keys and punctuation of the fixed part
  // A non-empty text adds its length plus 20 for its key and punctuation, so a 5-byte mood counts
  // 25.
  for (const std::string* s :
       {&m.Type,      &m.Sender,         &m.Recipient, &m.Body,      &m.Status,      &m.SDP,
        &m.Candidate, &m.Error,          &m.Email,     &m.Mood,      &m.DisplayName, &m.Phone,
        &m.Location,  &m.Birthday,       &m.Language,  &m.ConvoID,   &m.ConvoName,   &m.Token,
        &m.Endpoint,  &m.KeyFingerprint, &m.ID,        &m.RetryAfter})
    n += s->size() + (s->empty() ? 0 : 20);
  if (m.Results)
    for (const auto& r : *m.Results) n += r.size() + 3;
  for (const auto& r : m.Members) n += r.size() + 3;
  // Base64 turns 3 bytes into 4 characters; a 32-byte key counts 42 + 24 = 66, the 24 covering
  // padding, key name and quotes.
  n += m.PublicKey.size() * 4 / 3 + 24;
  if (m.Turn) n += m.Turn->URL.size() + m.Turn->Username.size() + m.Turn->Password.size() + 60;
  return n + n / 16;  // a little room for escapes
}

}  // namespace

void AppendJson(std::string& out, const VuruzMessage& m) {
  out.reserve(out.size() + sizeHint(m));
  out += "{\"type\":";
  AppendJsonString(out, m.Type);
  out += ",\"sender\":";
  AppendJsonString(out, m.Sender);
  out += ",\"recipient\":";
  AppendJsonString(out, m.Recipient);
  out += ",\"body\":";
  AppendJsonString(out, m.Body);
  out += ",\"status\":";
  AppendJsonString(out, m.Status);
  out += ",\"results\":";
  // An unset Results becomes null and a set but empty one becomes [], so the two stay distinct;
  // empty Members are omitted instead.
  if (m.Results) {
    appendList(out, *m.Results);
  } else {
    out += "null";
  }
  out += ",\"sdp\":";
  AppendJsonString(out, m.SDP);
  out += ",\"candidate\":";
  AppendJsonString(out, m.Candidate);
  out += ",\"error\":";
  AppendJsonString(out, m.Error);
  // From here each key brings its own leading comma, which is valid only because the fixed keys
  // come first.
  appendOptionalText(out, ",\"email\":", m.Email);
  appendOptionalText(out, ",\"mood\":", m.Mood);
  appendOptionalText(out, ",\"display_name\":", m.DisplayName);
  appendOptionalText(out, ",\"phone\":", m.Phone);
  appendOptionalText(out, ",\"location\":", m.Location);
  appendOptionalText(out, ",\"birthday\":", m.Birthday);
  appendOptionalText(out, ",\"language\":", m.Language);
  appendOptionalText(out, ",\"convo_id\":", m.ConvoID);
  appendOptionalText(out, ",\"convo_name\":", m.ConvoName);
  if (!m.Members.empty()) {
    out += ",\"members\":";
    appendList(out, m.Members);
  }
  appendOptionalText(out, ",\"token\":", m.Token);
  appendOptionalText(out, ",\"endpoint\":", m.Endpoint);
  if (!m.PublicKey.empty()) {
    out += ",\"public_key\":\"";
    AppendBase64(out, m.PublicKey);
    out.push_back('"');
  }
  appendOptionalText(out, ",\"key_fingerprint\":", m.KeyFingerprint);
  if (m.Turn) {
    out += ",\"turn_config\":{\"url\":";
    AppendJsonString(out, m.Turn->URL);
    out += ",\"username\":";
    AppendJsonString(out, m.Turn->Username);
    out += ",\"password\":";
    AppendJsonString(out, m.Turn->Password);
    out.push_back('}');
  }
  appendOptionalText(out, ",\"id\":", m.ID);
  appendOptionalText(out, ",\"retry_after\":", m.RetryAfter);
  out.push_back('}');
}

std::string EncodeJson(const VuruzMessage& m) {
  std::string out;
  AppendJson(out, m);
  return out;
}

std::string EncodeFrame(const VuruzMessage& m) {
  std::string out;
  AppendJson(out, m);
  // The newline follows the closing brace, outside the object; EncodeJson leaves it out.
  out.push_back('\n');
  return out;
}

}  // namespace velto::protocol
