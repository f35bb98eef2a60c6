/*
 * Decodes one envelope in a single forward pass over the text. DecodeJson builds a parser for the
 * call; parseEnvelope walks the outer object through members, which hands each folded key to a
 * callback that must consume exactly that key's value. A step that fails records its error in the
 * reader and returns false, which the callers pass straight up, so the first failure ends the
 * parse. Values land in a local message that is handed out only if the whole text was read.
 */
#include <array>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/field_key.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::protocol {
namespace {

// The positions are the case numbers in readTurn, and the names are lower case because they are
// compared with folded keys.
constexpr std::array<std::string_view, 3> kTurnNames = {"url", "username", "password"};

// Maps a field number to its text member in m. Null means the field is not a plain text (results,
// members, public_key, turn_config), and parseEnvelope then picks a reader for it.
std::string* textField(VuruzMessage& m, int f) {
  switch (f) {
    case kType:
      return &m.Type;
    case kSender:
      return &m.Sender;
    case kRecipient:
      return &m.Recipient;
    case kBody:
      return &m.Body;
    case kStatus:
      return &m.Status;
    case kSdp:
      return &m.SDP;
    case kCandidate:
      return &m.Candidate;
    case kError:
      return &m.Error;
    case kEmail:
      return &m.Email;
    case kMood:
      return &m.Mood;
    case kDisplayName:
      return &m.DisplayName;
    case kPhone:
      return &m.Phone;
    case kLocation:
      return &m.Location;
    case kBirthday:
      return &m.Birthday;
    case kLanguage:
      return &m.Language;
    case kConvoId:
      return &m.ConvoID;
    case kConvoName:
      return &m.ConvoName;
    case kToken:
      return &m.Token;
    case kEndpoint:
      return &m.Endpoint;
    case kKeyFingerprint:
      return &m.KeyFingerprint;
    case kId:
      return &m.ID;
    case kRetryAfter:
      return &m.RetryAfter;
    default:
      return nullptr;
  }
}

class EnvelopeParser {
 public:
  explicit EnvelopeParser(std::string_view text) : r_(text) {}

  DecodeResult Run() {
    DecodeResult result;
    VuruzMessage m;
    if (parseEnvelope(m)) {
      result.message = std::move(m);
    } else {
      result.error = r_.Error();
    }
    return result;
  }

 private:
  bool wrongKind(std::string_view key, const char* expected) {
    std::string text = "wrong JSON kind for \"";
    text += key;
    text += "\": expected ";
    text += expected;
    text += ", found ";
    text += JsonKindName(r_.Peek());
    return r_.FailWith(std::move(text));
  }

  // Reads the key of the next member and the colon after it; the folded key stays in keyBuf_.
  bool readKey(std::string_view& folded) {
    if (r_.Peek() != '"') return r_.Fail("expected a key");
    std::string_view key;
    if (!r_.ReadKey(key, key_)) return false;
    if (!r_.Consume(':')) return r_.Fail("expected ':' after a key");
    // The view points into keyBuf_ and lasts only until the next key is read, including one inside
    // turn_config, so a callback must look it up before reading on.
    folded = FoldKey(key, keyBuf_);
    return true;
  }

  // Iterates the members of the object whose '{' was just consumed.
  template <typename OnMember>
  bool members(OnMember&& onMember) {
    // An empty object is accepted only here. After a comma the loop insists on another key, so
    // {"id":"x",} fails.
    if (r_.Consume('}')) return true;
    for (;;) {
      std::string_view folded;
      if (!readKey(folded)) return false;
      if (!onMember(folded)) return false;
      if (r_.Consume(',')) continue;
      if (r_.Consume('}')) return true;
      return r_.Fail("expected ',' or '}'");
    }
  }

  bool readText(std::string_view key, std::string& out) {
    const int c = r_.Peek();
    if (c == '"') return r_.ReadString(out);
    if (c == 'n') {
      out.clear();
      return r_.ReadNull();
    }
    return wrongKind(key, "a string");
  }

  // A list of texts; null elements read as empty texts. isNull tells whether the value was null.
  bool readTextList(std::string_view key, std::vector<std::string>& out, bool& isNull) {
    // Members is filled in place, so without this a repeated key would add to the earlier list
    // instead of replacing it.
    out.clear();
    isNull = false;
    const int c = r_.Peek();
    if (c == 'n') {
      isNull = true;
      return r_.ReadNull();
    }
    if (c != '[') return wrongKind(key, "a list of strings");
    r_.Consume('[');
    if (r_.Consume(']')) return true;
    for (;;) {
      const int e = r_.Peek();
      if (e == '"') {
        if (!r_.ReadString(out.emplace_back())) return false;
      } else if (e == 'n') {
        out.emplace_back();
        if (!r_.ReadNull()) return false;
      } else {
        return wrongKind(key, "a list of strings");
      }
      if (r_.Consume(',')) continue;
      if (r_.Consume(']')) return true;
      return r_.Fail("expected ',' or ']'");
    }
  }

  bool readBytes(std::string_view key, std::vector<std::uint8_t>& out) {
    const int c = r_.Peek();
    if (c == 'n') {
      out.clear();
      return r_.ReadNull();
    }
    if (c != '"') return wrongKind(key, "a Base64 string");
    if (!r_.ReadString(scratch_)) return false;
    auto bytes = DecodeBase64(scratch_);
    // The target is assigned only after this check, so it receives a fully decoded key or nothing.
    if (!bytes) {
      std::string text(1, '"');
      text += key;
      text += "\" is not padded standard Base64";
      return r_.FailWith(std::move(text));
    }
    out = std::move(*bytes);
    return true;
  }

  bool readTurn(std::string_view key, std::optional<TurnConfig>& out) {
    const int c = r_.Peek();
    if (c == 'n') {
      out.reset();
      return r_.ReadNull();
    }
    if (c != '{') return wrongKind(key, "an object");
    r_.Consume('{');
    // Starting from an empty record makes a repeated turn_config replace the earlier one whole: a
    // first with only "url" and a second with only "username" leave URL empty.
    TurnConfig t;
    const bool ok = members([&](std::string_view folded) {
      switch (FindKey(folded, kTurnNames)) {
        case 0:
          return readText(kTurnNames[0], t.URL);
        case 1:
          return readText(kTurnNames[1], t.Username);
        case 2:
          return readText(kTurnNames[2], t.Password);
        default:
          // Depth 2 counts the envelope and this object; unknown envelope members are skipped at
          // depth 1.
          return r_.SkipValue(2);
      }
    });
    if (!ok) return false;
    out = std::move(t);
    return true;
  }

  bool parseEnvelope(VuruzMessage& m) {
    if (r_.Peek() != '{') {
      if (r_.Peek() < 0) return r_.Fail("empty input");
      return r_.FailWith(std::string("the envelope must be a JSON object, found ") +
                         JsonKindName(r_.Peek()));
    }
    r_.Consume('{');
    const bool ok = members([&](std::string_view folded) {
      const int f = FindEnvelopeKey(folded);
      if (f < 0) return r_.SkipValue(1);
      // Error texts use this fixed spelling, so a bad "SENDER" is reported as "sender".
      const std::string_view name = kEnvelopeKeys[f];
      if (std::string* text = textField(m, f)) return readText(name, *text);
      bool isNull = false;
      switch (f) {
        case kResults: {
          // Results keeps null and [] apart, hence the local list and the isNull test; for Members
          // both simply give an empty list.
          std::vector<std::string> list;
          if (!readTextList(name, list, isNull)) return false;
          if (isNull) {
            m.Results.reset();
          } else {
            m.Results = std::move(list);
          }
          return true;
        }
        case kMembers:
          return readTextList(name, m.Members, isNull);
        case kPublicKey:
          return readBytes(name, m.PublicKey);
        case kTurnConfig:
          return readTurn(name, m.Turn);
        default:
          return r_.SkipValue(1);
      }
    });
    if (!ok) return false;
    // One text holds one envelope: {} followed by a line feed passes, {}{} does not.
    if (!r_.AtEnd()) return r_.Fail("unexpected data after the envelope");
    return true;
  }

  JsonReader r_;
  std::string key_;
  std::string scratch_;
  // Must hold the longest field name, now the 15 bytes of "key_fingerprint"; a name over 16 would
  // never match.
  std::array<char, 16> keyBuf_{};
};

}  // namespace

DecodeResult DecodeJson(std::string_view text) {
  return EnvelopeParser(text).Run();
}

}  // namespace velto::protocol
