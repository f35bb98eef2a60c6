/*
 * Feeds JSON text to DecodeJson and checks which of two outcomes comes back: a message, or no
 * message and an error text. Readable input mostly goes through decodeOk, which checks that
 * outcome and hands over the bare message for field comparisons. Rejected input calls DecodeJson
 * directly and looks at both members of the result. The later tests also run messages through
 * EncodeJson and EncodeFrame and back, so a change to either direction can fail here.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/vuruz_message.hpp"

namespace velto::protocol {
namespace {

// Records a failure without stopping the test and then returns an empty message, so later
// comparisons still run. An expectation of empty fields can therefore pass after a failed decode;
// the failure recorded here is what counts.
VuruzMessage decodeOk(std::string_view json) {
  DecodeResult r = DecodeJson(json);
  EXPECT_TRUE(r.message) << json << " -> " << r.error;
  // A result with a message must carry no error text.
  EXPECT_TRUE(!r.message || r.error.empty());
  return r.message.value_or(VuruzMessage{});
}

TEST(DecodeJson, KeysMatchWithoutRegardToLetterCase) {
  // The last case writes the T as an escape, so a key has to be unescaped before it is compared.
  const char* cases[] = {
      R"({"type":"msg"})",      R"({"Type":"msg"})", R"({"TYPE":"msg"})", R"({"tYpE":"msg"})",
      R"({"\u0054ype":"msg"})",  // escaped key
  };
  for (const char* json : cases) EXPECT_EQ(decodeOk(json).Type, "msg") << json;

  VuruzMessage m =
      decodeOk(R"({"Display_Name":"D","CONVO_ID":"c","Public_Key":"AQID","Turn_Config":{"URL":"u",)"
               R"("UserName":"n","PASSWORD":"p"},"Key_Fingerprint":"f"})");
  EXPECT_EQ(m.DisplayName, "D");
  EXPECT_EQ(m.ConvoID, "c");
  // "AQID" stands for the six-bit values 0, 16, 8 and 3, which join to the bytes 1, 2, 3.
  EXPECT_EQ(m.PublicKey, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(m.Turn, (TurnConfig{"u", "n", "p"}));
  EXPECT_EQ(m.KeyFingerprint, "f");
  EXPECT_EQ(decodeOk(R"({"ID":"ab"})").ID, "ab");
}

// The literals are split after each multi-byte letter because a hex escape takes in every hex
// digit that follows: "\xbf" directly before "ender" would swallow the "e".
TEST(DecodeJson, LettersThatFoldToAsciiMatchToo) {
  // U+017F (long s) folds to "s", U+212A (Kelvin sign) to "k".
  VuruzMessage m = decodeOk(
      "{\"\xc5\xbf"
      "ender\":\"a\",\"\xe2\x84\xaa"
      "ey_fingerprint\":\"f\"}");
  EXPECT_EQ(m.Sender, "a");
  EXPECT_EQ(m.KeyFingerprint, "f");
  // Other non-ASCII letters do not.
  EXPECT_EQ(decodeOk("{\"t\xc3\xbdpe\":\"x\"}").Type, "");
}

TEST(DecodeJson, UnknownKeysAreIgnoredAndMissingKeysLeaveFieldsEmpty) {
  // Unknown values still have to be well-formed JSON, but they need not fit a type: the value of
  // "n" is far outside the range of a double. "typ" and "types" rule out prefix matching, since a
  // loose match would overwrite "msg".
  VuruzMessage m =
      decodeOk(R"({"extra":{"a":[1,2.5e10,-0,true,false,null,{"b":"\u00e9"}],"c":{}},"type":"msg",)"
               R"("n":-12345678901234567890123456789e999999,"typ":"x","types":"y","":"z"})");
  // Comparing whole messages also catches a value that strayed into some other field.
  VuruzMessage expected;
  expected.Type = "msg";
  EXPECT_EQ(m, expected);
  EXPECT_EQ(decodeOk("{}"), VuruzMessage{});
}

// One field of the wrong kind loses the whole envelope, even when "type" before it was fine. Text
// that is not padded Base64 counts as unreadable in the same way.
TEST(DecodeJson, WrongKindMakesTheEnvelopeUnreadable) {
  const char* cases[] = {
      R"({"type":1})",
      R"({"body":true})",
      R"({"sender":{}})",
      R"({"Recipient":["a"]})",
      R"({"results":"alice"})",
      R"({"results":[1]})",
      R"({"results":[["a"]]})",
      R"({"members":{}})",
      R"({"members":["a",false]})",
      R"({"public_key":123})",
      R"({"public_key":[1,2,3]})",
      R"({"public_key":"not base64!"})",
      R"({"public_key":"AQI"})",
      R"({"turn_config":"turn:x"})",
      R"({"turn_config":[]})",
      R"({"turn_config":{"url":5}})",
      R"({"type":"msg","error":0})",
      R"({"type":"msg","id":12})",
  };
  for (const char* json : cases) {
    DecodeResult r = DecodeJson(json);
    EXPECT_FALSE(r.message) << json;
    EXPECT_FALSE(r.error.empty()) << json;
  }
  // The error names the key, the expected kind and the kind found. The exact wording is pinned, so
  // rewording it means changing this line.
  EXPECT_EQ(DecodeJson(R"({"body":7})").error,
            R"(wrong JSON kind for "body": expected a string, found number)");
}

TEST(DecodeJson, NullLeavesAFieldEmpty) {
  VuruzMessage m =
      decodeOk(R"({"type":null,"results":null,"members":null,"public_key":null,"turn_config":null,)"
               R"("body":null})");
  EXPECT_EQ(m, VuruzMessage{});

  // A null inside a list becomes an empty string, so the elements after it keep their positions.
  EXPECT_EQ(decodeOk(R"({"results":["a",null]})").Results, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(decodeOk(R"({"results":[]})").Results, std::vector<std::string>{});
  // An object whose members are null still gives a present TurnConfig with empty strings, whereas
  // a null in place of the object leaves Turn unset.
  EXPECT_EQ(decodeOk(R"({"turn_config":{"url":null}})").Turn, TurnConfig{});
}

TEST(DecodeJson, LastOfDuplicateKeysWins) {
  EXPECT_EQ(decodeOk(R"({"type":"a","TYPE":"b"})").Type, "b");
  // A later null counts as a value: it clears what the earlier key stored.
  EXPECT_EQ(decodeOk(R"({"body":"x","body":null})").Body, "");
  EXPECT_EQ(decodeOk(R"({"results":["a"],"results":null})").Results, std::nullopt);
  // The second object replaces the first instead of merging with it, so the earlier "url" is gone.
  EXPECT_EQ(decodeOk(R"({"turn_config":{"url":"u"},"turn_config":{"username":"n"}})").Turn,
            (TurnConfig{"", "n", ""}));
  EXPECT_EQ(decodeOk(R"({"turn_config":{"url":"u"},"turn_config":null})").Turn, std::nullopt);
}

TEST(DecodeJson, StringsAreResolvedToUtf8) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u003c\u003E\u0026")", "<>&"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate, then no low one
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},  // ill-formed byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated before the quote
  };
  for (const auto& [literal, text] : cases) {
    // Each literal brings its own quotes, which is why none are added here.
    const std::string json = std::string(R"({"body":)") + literal + "}";
    EXPECT_EQ(decodeOk(json).Body, text) << json;
  }
}

TEST(DecodeJson, MalformedInputIsRejectedWithAnError) {
  // The cases are std::string because the last one holds a NUL: 14 characters of JSON and one zero
  // byte, which must not pass as trailing white space. Errors inside the unknown key "n" count
  // too, so skipping a value still checks its grammar.
  const std::string cases[] = {
      "",
      "   \n",
      "null",
      "[]",
      R"("msg")",
      "42",
      "{",
      R"({"type":"msg")",
      R"({"type":"msg",})",
      R"({"type" "msg"})",
      R"({"type":})",
      R"({type:"msg"})",
      R"({'type':'msg'})",
      R"({"type":"msg"} x)",
      R"({}{})",
      "{\"body\":\"a\nb\"}",  // raw control character
      R"({"body":"\x"})",
      R"({"body":"\u12"})",
      R"({"body":"\u12g4"})",
      R"({"body":"abc)",
      R"({"body":"abc\)",
      "\xef\xbb\xbf{}",  // byte order mark
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":-})",
      R"({"n":1e})",
      R"({"n":+1})",
      R"({"n":.5})",
      R"({"n":NaN})",
      R"({"n":tru})",
      R"({"n":nul})",
      R"({"n":[1,]})",
      R"({"n":[1 2]})",
      R"({"n":{"a"}})",
      R"({"n":{"a":1,}})",
      R"({"n":{1:2}})",
      R"({"n":[}})",
      R"({"turn_config":{"url":"u",}})",
      R"({"results":["a",]})",
      R"({"results":["a" "b"]})",
      std::string("{\"type\":\"msg\"}\0", 15),
  };
  for (const auto& json : cases) {
    DecodeResult r = DecodeJson(json);
    // Some inputs hold control bytes or a NUL, which PrintToString shows as escapes.
    EXPECT_FALSE(r.message) << ::testing::PrintToString(json);
    EXPECT_FALSE(r.error.empty()) << ::testing::PrintToString(json);
  }
}

TEST(DecodeJson, WhiteSpaceAroundTheEnvelopeIsAccepted) {
  EXPECT_EQ(decodeOk(" \t\r\n{ \"type\" : \"msg\" }\n").Type, "msg");
}

TEST(DecodeJson, NestingIsBoundedWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The limit lies somewhere between the two depths: 9000 arrays pass and 200000 are refused with
  // an error instead of overflowing the stack.
  EXPECT_TRUE(DecodeJson(nested(9000)).message);
  DecodeResult deep = DecodeJson(nested(200000));
  EXPECT_FALSE(deep.message);
  EXPECT_NE(deep.error.find("nesting too deep"), std::string::npos) << deep.error;
  // These objects are never closed, so the input is malformed at any depth; the point is that deep
  // objects, like deep arrays, end in an ordinary refusal.
  std::string objects = R"({"x":)";
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(DecodeJson(objects).message);
}

TEST(DecodeJson, HugeValuesOfUnknownKeysAreSkipped) {
  const std::string json = R"({"n":)" + std::string(100000, '9') + R"(,"s":")" +
                           std::string(100000, 'x') + R"(","type":"msg"})";
  // "type" follows both long values, so reading it shows that skipping stopped at the right place.
  EXPECT_EQ(decodeOk(json).Type, "msg");
}

TEST(DecodeJson, PublicKeyIsReadFromPaddedBase64) {
  const std::string key44 = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=";
  VuruzMessage m = decodeOk(R"({"type":"presence","public_key":")" + key44 + R"("})");
  EXPECT_EQ(m.PublicKey, std::vector<std::uint8_t>(32, 0xAB));
  // Cutting the text to 43 characters removes only the "=", and that alone makes the envelope
  // unreadable.
  EXPECT_FALSE(DecodeJson(R"({"public_key":")" + key44.substr(0, 43) + R"("})").message);
  EXPECT_TRUE(decodeOk(R"({"public_key":""})").PublicKey.empty());
}

// A message with awkward content for the round trip: markup characters, a control byte, multi-byte
// text, line breaks and an empty list element.
VuruzMessage fullMessage() {
  VuruzMessage m;
  m.Type = "presence";
  m.Sender = "al<ice>";
  m.Recipient = "b&b";
  m.Body = "line1\nline2\t\"quoted\" \\ \x01 caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 </script>";
  m.Status = "Do Not Disturb";
  m.Results = std::vector<std::string>{"x", "", "\xe2\x82\xac"};
  m.SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  m.Candidate = "candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host";
  m.Error = "none";
  m.Email = "a@b.c";
  m.Mood = "happy :)";
  m.DisplayName = "Alice";
  m.Phone = "+1";
  m.Location = "here";
  m.Birthday = "01/01";
  m.Language = "en";
  m.ConvoID = "convo_1_alice";
  m.ConvoName = "Team";
  m.Members = {"bob", "carol"};
  m.Token = "tok";
  m.Endpoint = "ep";
  // The values run from 255 down to 162, so the cast loses nothing.
  for (int i = 0; i < 32; ++i) m.PublicKey.push_back(static_cast<std::uint8_t>(255 - i * 3));
  m.KeyFingerprint = "0123456789abcdef";
  m.Turn = TurnConfig{"turn:relay:443?transport=tcp", "u", "p&w"};
  m.ID = "00112233445566778899aabbccddeeff";
  return m;
}

TEST(DecodeJson, RoundTripsWhatEncodeJsonWrites) {
  VuruzMessage typeOnly;
  typeOnly.Type = "msg";
  // Results and Turn are present but empty here. They must come back present, not unset, or the
  // comparison fails.
  VuruzMessage emptyLists;
  emptyLists.Results = std::vector<std::string>{};
  emptyLists.Turn = TurnConfig{};
  for (const VuruzMessage& m : {VuruzMessage{}, typeOnly, emptyLists, fullMessage()}) {
    EXPECT_EQ(decodeOk(EncodeJson(m)), m) << EncodeJson(m);
    // The frame ends in a line feed, which the decoder takes as trailing white space.
    EXPECT_EQ(decodeOk(EncodeFrame(m)), m) << EncodeFrame(m);
  }
}

TEST(DecodeJson, IllFormedUtf8IsReplacedOnceAndThenStable) {
  VuruzMessage m;
  m.Body =
      "a\xff\xfe"
      "b";
  // The encoder writes one U+FFFD for each bad byte. From then on the text is valid UTF-8, so
  // further round trips leave it alone.
  const VuruzMessage once = decodeOk(EncodeJson(m));
  EXPECT_EQ(once.Body,
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(EncodeJson(decodeOk(EncodeJson(once))), EncodeJson(once));
}

}  // namespace
}  // namespace velto::protocol
