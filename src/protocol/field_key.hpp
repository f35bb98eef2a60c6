#pragma once
// Matching of JSON keys to envelope fields without regard to letter case.
#include <cstddef>
#include <span>
#include <string_view>

namespace velto::protocol {

// Folds key to lower case for matching: ASCII letters, plus the two non-ASCII letters whose simple
// case folding is an ASCII letter (U+017F long s to "s", U+212A Kelvin sign to "k"). Writes into
// buf and returns the folded key, or an empty view when the key cannot match any field name (any
// other non-ASCII byte, or longer than buf).
std::string_view FoldKey(std::string_view key, std::span<char> buf);

// The position of the folded key among names, or -1.
int FindKey(std::string_view folded, std::span<const std::string_view> names);

// Envelope fields in the order of VuruzMessage, as FindEnvelopeKey reports them.
enum EnvelopeField : int {
  kType,
  kSender,
  kRecipient,
  kBody,
  kStatus,
  kResults,
  kSdp,
  kCandidate,
  kError,
  kEmail,
  kMood,
  kDisplayName,
  kPhone,
  kLocation,
  kBirthday,
  kLanguage,
  kConvoId,
  kConvoName,
  kMembers,
  kToken,
  kEndpoint,
  kPublicKey,
  kKeyFingerprint,
  kTurnConfig,
  kId,
  kRetryAfter,
  kEnvelopeFieldCount,
};

// The JSON key of each envelope field.
extern const std::string_view kEnvelopeKeys[kEnvelopeFieldCount];

// The field a folded key names, or -1. Same result as FindKey over kEnvelopeKeys, but it runs on
// every key of every message, so it dispatches on the length first.
int FindEnvelopeKey(std::string_view folded);

}  // namespace velto::protocol
