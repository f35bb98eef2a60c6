/*
 * Checks the text form of sealing: the prefix "E2EE:" followed by the hex of nonce, authenticator
 * and ciphertext. The fixture makes fresh pairs for each test, seals as alice and opens as bob.
 * Sealing can report an error, but opening returns only text: input without the prefix passes
 * through unchanged, and input that has it but cannot be opened becomes empty.
 */
#include "crypto/e2ee/sealed_text.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "key_pairs.hpp"

namespace velto::e2ee {
namespace {

using testing::MakeTwoUsers;

class SealedTextTest : public ::testing::Test {
 protected:
  testing::TwoUsers users = MakeTwoUsers();
  // What alice sends to bob, and how bob opens it.
  std::string sealForBob(std::string_view text) {
    TextResult r = SealText(text, users.bob.Public, users.alice.Private);
    EXPECT_EQ(r.error, "");
    return r.text;
  }
  std::string openAtBob(std::string_view text) {
    return OpenSealedText(text, users.alice.Public, users.bob.Private);
  }
};

TEST_F(SealedTextTest, PlaintextOfNBytesBecomes85Plus2NCharactersOfLowercaseHex) {
  const std::string one = sealForBob("x");
  // 5 characters of prefix, 48 for the 24-byte nonce, 32 for the 16-byte authenticator and 2 for
  // the one byte of text make 87.
  EXPECT_EQ(one.size(), 87u);
  EXPECT_TRUE(one.starts_with("E2EE:"));
  for (char c : one.substr(5)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << one;
  for (std::size_t n : {2u, 10u, 1000u})
    EXPECT_EQ(sealForBob(std::string(n, 'a')).size(), 85 + 2 * n);
}

TEST_F(SealedTextTest, SealsAndOpensSymmetricallyBetweenTwoPairs) {
  const std::string text = "hello Bob \xf0\x9f\x98\x80 <b>&";
  EXPECT_EQ(openAtBob(sealForBob(text)), text);
  // And the other way round.
  const TextResult back = SealText("reply", users.alice.Public, users.bob.Private);
  EXPECT_EQ(OpenSealedText(back.text, users.bob.Public, users.alice.Private), "reply");
}

TEST_F(SealedTextTest, UppercaseHexOpensToo) {
  std::string sealed = sealForBob("shout");
  for (std::size_t i = 5; i < sealed.size(); ++i)
    sealed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sealed[i])));
  EXPECT_EQ(openAtBob(sealed), "shout");
}

TEST_F(SealedTextTest, AnyChangedHexDigitOpensToEmpty) {
  // The nonce takes positions 5 to 52, the authenticator 53 to 84, and the ciphertext starts at
  // 85, so the offsets below hit the first and last digit of each part.
  const std::string sealed = sealForBob("secret");
  // In the nonce, the authenticator and the ciphertext.
  for (std::size_t at : {std::size_t{5}, std::size_t{5 + 47}, std::size_t{5 + 48},
                         std::size_t{5 + 79}, std::size_t{5 + 80}, sealed.size() - 1}) {
    std::string changed = sealed;
    // The new digit differs from the old one and is still valid hex, so the text gets past the hex
    // decoder and has to fail at the authenticator.
    changed[at] = changed[at] == '0' ? '1' : '0';
    EXPECT_EQ(openAtBob(changed), "") << at;
  }
}

TEST_F(SealedTextTest, WrongKeysOpenToEmpty) {
  const std::string sealed = sealForBob("secret");
  const KeyPair stranger = GenerateKeyPair().pair;
  EXPECT_EQ(OpenSealedText(sealed, stranger.Public, users.bob.Private), "");
  EXPECT_EQ(OpenSealedText(sealed, users.alice.Public, stranger.Private), "");
}

TEST_F(SealedTextTest, MalformedSealedTextOpensToEmptyAndClearTextPasses) {
  const std::string sealed = sealForBob("secret");
  // The exact prefix at the very start decides the path. "E2EE" lacks the colon and a leading
  // space shifts the prefix, so both pass as clear text, while a trailing space is a bad digit
  // behind a good prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"E2EE:", ""},
      {"E2EE:not hex at all", ""},
      {"E2EE:zz", ""},
      {"E2EE:" + std::string(46, 'a'), ""},       // fewer than 48 digits: no whole nonce
      {"E2EE:" + std::string(48, 'a'), ""},       // nonce without authenticator
      {sealed.substr(0, sealed.size() - 1), ""},  // odd number of digits
      {sealed + " ", ""},
      {"E2EE", "E2EE"},
      {"E2E", "E2E"},
      {"", ""},
      {"hello", "hello"},
      {"e2ee:" + sealed.substr(5), "e2ee:" + sealed.substr(5)},  // the prefix is case-sensitive
      {" " + sealed, " " + sealed},
  };
  for (const auto& [text, opened] : cases) EXPECT_EQ(openAtBob(text), opened) << text;
}

}  // namespace
}  // namespace velto::e2ee
