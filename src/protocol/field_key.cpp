/*
 * Turns a JSON key as it arrived into a field number. FoldKey rewrites the key in lower case into
 * a buffer the caller owns, and the view it returns goes to FindEnvelopeKey for the envelope's own
 * fields or to FindKey for another list of names. Both lookups compare bytes exactly, so they need
 * a key folded first and names spelled in lower case. A key that cannot match travels as an empty
 * view and comes out as -1.
 */
#include "protocol/field_key.hpp"

#include <cstring>

namespace velto::protocol {

std::string_view FoldKey(std::string_view key, std::span<char> buf) {
  // Plain ASCII keys first: nearly every key is one.
  std::size_t i = 0;
  const std::size_t fast = key.size() < buf.size() ? key.size() : buf.size();
  for (; i < fast; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) break;
    // The unsigned subtraction tests both ends of A to Z at once: 'T' gives 19 and gains 32 to
    // become 't', '_' gives 30 and stays, and a byte below 'A' wraps to a huge value.
    buf[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
  }
  if (i == key.size()) return {buf.data(), i};
  std::size_t n = i;
  while (i < key.size()) {
    // The limit applies to the folded length, not the raw one: "key_fingerprint" spelled with a
    // three-byte Kelvin sign is 17 bytes long but folds to 15.
    if (n == buf.size()) return {};
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
    } else if (c == 0xC5 && i + 1 < key.size() && key[i + 1] == '\xBF') {
      buf[n++] = 's';
      i += 2;
    } else if (c == 0xE2 && i + 2 < key.size() && key[i + 1] == '\x84' && key[i + 2] == '\xAA') {
      buf[n++] = 'k';
      i += 3;
    } else {
      return {};
    }
  }
  return {buf.data(), n};
}

int FindKey(std::string_view folded, std::span<const std::string_view> names) {
  if (folded.empty()) return -1;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == folded.size() &&
        std::memcmp(names[i].data(), folded.data(), folded.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

// Indexed by EnvelopeField, so the order must follow the enum: "id" sits at 24, the value of kId.
const std::string_view kEnvelopeKeys[kEnvelopeFieldCount] = {
    "type",       "sender",       "recipient",       "body",        "status",
    "results",    "sdp",          "candidate",       "error",       "email",
    "mood",       "display_name", "phone",           "location",    "birthday",
    "language",   "convo_id",     "convo_name",      "members",     "token",
    "endpoint",   "public_key",   "key_fingerprint", "turn_config", "id",
    "retry_after"};

namespace {

template <std::size_t N>
bool is(const char* p, const char (&name)[N]) {
  // Leaves out the literal's terminator and checks no length, so each name must stand under the
  // case of its exact size; under a larger one a mere prefix would match.
  return std::memcmp(p, name, N - 1) == 0;
}

}  // namespace

int FindEnvelopeKey(std::string_view folded) {
  const char* k = folded.data();
  switch (folded.size()) {
    case 2:
      return is(k, "id") ? kId : -1;
    case 3:
      return is(k, "sdp") ? kSdp : -1;
    case 4:
      if (is(k, "type")) return kType;
      if (is(k, "body")) return kBody;
      if (is(k, "mood")) return kMood;
      return -1;
    case 5:
      if (is(k, "error")) return kError;
      if (is(k, "email")) return kEmail;
      if (is(k, "phone")) return kPhone;
      if (is(k, "token")) return kToken;
      return -1;
    case 6:
      if (is(k, "sender")) return kSender;
      if (is(k, "status")) return kStatus;
      return -1;
    case 7:
      if (is(k, "results")) return kResults;
      if (is(k, "members")) return kMembers;
      return -1;
    case 8:
      if (is(k, "location")) return kLocation;
      if (is(k, "birthday")) return kBirthday;
      if (is(k, "language")) return kLanguage;
      if (is(k, "convo_id")) return kConvoId;
      if (is(k, "endpoint")) return kEndpoint;
      return -1;
    case 9:
      if (is(k, "recipient")) return kRecipient;
      if (is(k, "candidate")) return kCandidate;
      return -1;
    case 10:
      if (is(k, "convo_name")) return kConvoName;
      if (is(k, "public_key")) return kPublicKey;
      return -1;
    case 11:
      if (is(k, "turn_config")) return kTurnConfig;
      if (is(k, "retry_after")) return kRetryAfter;
      return -1;
    case 12:
      return is(k, "display_name") ? kDisplayName : -1;
    case 15:
      return is(k, "key_fingerprint") ? kKeyFingerprint : -1;
    default:
      return -1;
  }
}

}  // namespace velto::protocol
