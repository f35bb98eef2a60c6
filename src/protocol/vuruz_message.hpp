#pragma once
// The one envelope of every server and mesh message, and its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::protocol {

struct TurnConfig {
  std::string URL;
  std::string Username;
  std::string Password;
  bool operator==(const TurnConfig&) const = default;
};

struct VuruzMessage {
  std::string Type;
  std::string Sender;
  std::string Recipient;
  std::string Body;
  std::string Status;
  // Absent list is written as null; an empty present list is written as [].
  std::optional<std::vector<std::string>> Results;
  std::string SDP;
  std::string Candidate;
  std::string Error;
  std::string Email;
  std::string Mood;
  std::string DisplayName;
  std::string Phone;
  std::string Location;
  std::string Birthday;
  std::string Language;
  std::string ConvoID;
  std::string ConvoName;
  std::vector<std::string> Members;
  std::string Token;
  std::string Endpoint;
  std::vector<std::uint8_t> PublicKey;
  std::string KeyFingerprint;
  std::optional<TurnConfig> Turn;
  // A chat message's own identity (32 lowercase hexadecimal digits), echoed in the statuses
  // about it; written only when set, so every other envelope keeps its form.
  std::string ID;
  // A refused sign-in: whole seconds after which the server expects to take it (decimal text);
  // written only when set.
  std::string RetryAfter;

  bool operator==(const VuruzMessage&) const = default;
};

// The JSON object, without a trailing line feed (the mesh form).
std::string EncodeJson(const VuruzMessage& m);
// Appends the JSON object to out, so a caller can reuse one buffer for many envelopes.
void AppendJson(std::string& out, const VuruzMessage& m);
// The WebSocket frame form: the JSON object followed by one line feed.
std::string EncodeFrame(const VuruzMessage& m);

struct DecodeResult {
  std::optional<VuruzMessage> message;  // absent when the text is not a readable envelope
  std::string error;                    // why, when absent
};

// Reads one envelope. Keys match fields ignoring letter case; unknown keys are ignored; a value of
// the wrong JSON kind makes the whole envelope unreadable. Trailing white space (the frame's line
// feed) is accepted.
// - null for any known key leaves that field empty: "" for texts, absent Results/Turn, no bytes.
// - A key given twice (also in different letter case): the last one wins, whole records included.
// - public_key must be padded standard Base64.
// - The text must be one JSON object; anything else, invalid JSON anywhere (unknown keys
//   included) or nesting deeper than 10000 makes the envelope unreadable. Numbers are only
//   checked for their syntax, never converted, so their size does not matter.
// - Strings are resolved to UTF-8; lone surrogate escapes and ill-formed bytes become U+FFFD.
DecodeResult DecodeJson(std::string_view text);

}  // namespace velto::protocol
