/*
 * Compares the text written by EncodeJson, EncodeFrame and AppendJson with literal JSON. Some
 * tests pin the whole output, including key order, while others search for a fragment so that they
 * depend on one field only. Together they separate the keys that are written even when empty from
 * those that appear only once set. EncodeFrame and AppendJson are checked against EncodeJson, so
 * the format itself is spelled out only in the EncodeJson tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/vuruz_message.hpp"

namespace velto::protocol {
namespace {

// Unset Results is written as null while the other eight keys carry strings, empty if need be.
// Fields outside these nine leave no key behind when empty.
TEST(EncodeJson, OnlyTypeGivesTheNineAlwaysKeysWithNullResults) {
  VuruzMessage m;
  m.Type = "msg";
  EXPECT_EQ(EncodeJson(m),
            R"({"type":"msg","sender":"","recipient":"","body":"","status":"","results":null,)"
            R"("sdp":"","candidate":"","error":""})");
}

TEST(EncodeJson, EveryFieldInFieldOrder) {
  // Designated initializers have to follow declaration order, so reordering the struct's members
  // means reordering this list. The expected text below pins the key order separately.
  const VuruzMessage m{.Type = "t",
                       .Sender = "s",
                       .Recipient = "r",
                       .Body = "b",
                       .Status = "st",
                       .Results = std::vector<std::string>{"a", "b"},
                       .SDP = "sdp",
                       .Candidate = "c",
                       .Error = "e",
                       .Email = "em",
                       .Mood = "mo",
                       .DisplayName = "dn",
                       .Phone = "ph",
                       .Location = "lo",
                       .Birthday = "bi",
                       .Language = "la",
                       .ConvoID = "ci",
                       .ConvoName = "cn",
                       .Members = {"m1", "m2"},
                       .Token = "to",
                       .Endpoint = "en",
                       .PublicKey = {1, 2, 3},
                       .KeyFingerprint = "kf",
                       .Turn = TurnConfig{"turn:x", "u", "p"},
                       .ID = "0f"};
  EXPECT_EQ(EncodeJson(m),
            R"({"type":"t","sender":"s","recipient":"r","body":"b","status":"st",)"
            R"("results":["a","b"],"sdp":"sdp","candidate":"c","error":"e","email":"em",)"
            R"("mood":"mo","display_name":"dn","phone":"ph","location":"lo","birthday":"bi",)"
            R"("language":"la","convo_id":"ci","convo_name":"cn","members":["m1","m2"],)"
            R"("token":"to","endpoint":"en","public_key":"AQID","key_fingerprint":"kf",)"
            R"("turn_config":{"url":"turn:x","username":"u","password":"p"},"id":"0f"})");
}

TEST(EncodeJson, AMessageIdIsWrittenOnlyWhenSet) {
  VuruzMessage m{.Type = "msg", .Sender = "alice", .Recipient = "bob", .Body = "hi"};
  const std::string without = EncodeJson(m);
  EXPECT_EQ(without, R"({"type":"msg","sender":"alice","recipient":"bob","body":"hi","status":"",)"
                     R"("results":null,"sdp":"","candidate":"","error":""})");
  m.ID = "00112233445566778899aabbccddeeff";
  // Dropping the closing brace and appending the new key shows two things at once: "id" comes
  // last, and setting it changes nothing before it.
  EXPECT_EQ(EncodeJson(m),
            without.substr(0, without.size() - 1) + R"(,"id":"00112233445566778899aabbccddeeff"})");
}

TEST(EncodeJson, ARetryHintIsWrittenOnlyWhenSetAndReadBack) {
  // The hint is a string on the wire, not a number, and without one the key is missing altogether.
  VuruzMessage m{.Type = "auth_result", .Status = "error", .Error = "server busy, try again later"};
  const std::string without = EncodeJson(m);
  EXPECT_EQ(without.find("retry_after"), std::string::npos) << without;
  m.RetryAfter = "12";
  const std::string with = EncodeJson(m);
  EXPECT_EQ(with, without.substr(0, without.size() - 1) + R"(,"retry_after":"12"})");
  auto back = DecodeJson(with);
  ASSERT_TRUE(back.message) << back.error;
  EXPECT_EQ(back.message->RetryAfter, "12");
  // The decoder ignores letter case for this key as well.
  EXPECT_EQ(DecodeJson(R"({"type":"auth_result","Retry_After":"3"})").message->RetryAfter, "3");
}

// Three kinds of emptiness are told apart: a present but empty Results gives [], where an unset
// one gives null; empty Members gives no key; a present Turn gives all three of its keys even when
// they are blank.
TEST(EncodeJson, EmptyListsAndRecords) {
  VuruzMessage m;
  m.Results = std::vector<std::string>{};
  m.Members = {};
  m.Turn = TurnConfig{};
  const std::string json = EncodeJson(m);
  EXPECT_NE(json.find(R"("results":[])"), std::string::npos) << json;
  EXPECT_EQ(json.find("members"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("turn_config":{"url":"","username":"","password":""})"), std::string::npos)
      << json;
}

TEST(EncodeJson, PublicKeyIsPaddedBase64AndAbsentWithoutKey) {
  VuruzMessage m;
  m.Type = "presence";
  EXPECT_EQ(EncodeJson(m).find("public_key"), std::string::npos);
  // 32 bytes make ten groups of three with two bytes left over, hence 44 characters ending in one
  // "=". Each full group of 0xAB bytes encodes to "q6ur".
  m.PublicKey.assign(32, 0xAB);
  const std::string json = EncodeJson(m);
  const std::string expected =
      R"("public_key":")" + std::string("q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=") + "\"";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

TEST(EncodeJson, TextEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&</b>", R"(\u003cb\u003e\u0026\u003c/b\u003e)"},
      {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"a\nb\rc\td\be\ff", R"(a\nb\rc\td\be\ff)"},
      {std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // valid UTF-8 as is
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},                                      // stray byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // truncated sequence
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong "/"
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // past U+10FFFF
      {"/", "/"},
  };
  for (const auto& [text, escaped] : cases) {
    VuruzMessage m;
    m.Body = text;
    const std::string json = EncodeJson(m);
    // Searching with the key and both quotes matches the whole value, so extra characters at
    // either end would fail.
    EXPECT_NE(json.find("\"body\":\"" + escaped + "\""), std::string::npos)
        << "text " << ::testing::PrintToString(text) << " gave " << json;
  }
}

// List elements and the strings of a nested record need the same escaping as top-level text.
TEST(EncodeJson, EscapingAppliesToListsAndRecordsToo) {
  VuruzMessage m;
  m.Results = std::vector<std::string>{"<x>"};
  m.Members = {"&"};
  m.Turn = TurnConfig{"turn:h?a=1&b=2", "", ""};
  const std::string json = EncodeJson(m);
  EXPECT_NE(json.find(R"(["\u003cx\u003e"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(["\u0026"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("turn:h?a=1\u0026b=2")"), std::string::npos) << json;
}

// Line breaks inside text are escaped, so the only raw line feed in this frame is the one that
// ends it.
TEST(EncodeFrame, IsTheJsonFollowedByOneLineFeed) {
  VuruzMessage m;
  m.Type = "auth";
  m.Sender = "alice";
  EXPECT_EQ(EncodeFrame(m), EncodeJson(m) + "\n");
}

// The caller's buffer must keep its contents; clearing it first would lose "prefix".
TEST(AppendJson, AppendsToWhatIsThere) {
  VuruzMessage m;
  m.Type = "typing";
  std::string out = "prefix";
  AppendJson(out, m);
  EXPECT_EQ(out, "prefix" + EncodeJson(m));
}

}  // namespace
}  // namespace velto::protocol
