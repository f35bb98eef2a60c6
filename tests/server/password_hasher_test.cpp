// Password checks: hashes as libsodium writes them are checked alike whichever way the check
// runs, and a hash string that is not one the kept-memory check reads is left to libsodium.
#include "server/accounts/password_hasher.hpp"

#include <gtest/gtest.h>

#include <thread>

#ifdef VURUZ_KEPT_HASH_MEMORY
#include "server/accounts/argon2_verifier.hpp"
#endif

namespace velto::server {
namespace {

TEST(PasswordHasher, HashesOfEverySettingCheckTheRightPasswordOnly) {
  for (PasswordHashSettings s :
       {PasswordHashSettings{1, 8192}, PasswordHashSettings{3, 1 << 20}, PasswordHashSettings{}}) {
    PasswordHasher hasher(s);
    std::string hash = hasher.Hash("correct horse");
    ASSERT_FALSE(hash.empty());
    EXPECT_TRUE(hasher.Verify(hash, "correct horse")) << hash;
    EXPECT_FALSE(hasher.Verify(hash, "correct horsf")) << hash;
    EXPECT_FALSE(hasher.Verify(hash, "")) << hash;
    // The same check again on this thread (its kept memory), and on another.
    EXPECT_TRUE(hasher.Verify(hash, "correct horse")) << hash;
    bool other = false;
    std::thread([&] { other = hasher.Verify(hash, "correct horse"); }).join();
    EXPECT_TRUE(other) << hash;
  }
}

TEST(PasswordHasher, ABrokenHashMatchesNothing) {
  PasswordHasher hasher(PasswordHashSettings{1, 8192});
  std::string hash = hasher.Hash("pw");
  std::string cut = hash.substr(0, hash.size() - 5);
  std::string otherSalt = hash;
  otherSalt[hash.find('$', 30) - 2] ^= 1;
  for (const std::string& broken :
       {std::string(), cut, otherSalt, std::string("$argon2id$"), std::string(200, 'x')})
    EXPECT_FALSE(hasher.Verify(broken, "pw")) << broken;
}

#ifdef VURUZ_KEPT_HASH_MEMORY
TEST(KeptMemoryCheck, HashesItDoesNotReadAreLeftToTheLibrary) {
  PasswordHasher hasher(PasswordHashSettings{1, 8192});
  std::string hash = hasher.Hash("pw");
  ASSERT_EQ(hash.rfind("$argon2id$v=19$m=8,t=1,p=1$", 0), 0u) << hash;
  std::string tail = hash.substr(std::string("$argon2id$v=19$m=8,t=1,p=1$").size());
  EXPECT_EQ(VerifyArgon2idKept(hash, "pw"), std::optional<bool>(true));
  EXPECT_EQ(VerifyArgon2idKept(hash, "pX"), std::optional<bool>(false));
  for (const std::string& other : {
           "$argon2i$v=19$m=8,t=1,p=1$" + tail,         // another variant
           "$argon2id$v=16$m=8,t=1,p=1$" + tail,        // another version
           "$argon2id$v=19$m=8,t=1,p=2$" + tail,        // lanes libsodium does not write
           "$argon2id$v=19$m=1048576,t=1,p=1$" + tail,  // more memory than a thread keeps
           "$argon2id$v=19$m=8,t=0,p=1$" + tail,        // no pass
           "$argon2id$v=19$m=8,t=1$" + tail,            // a field missing
           "$argon2id$v=19$m=8,t=1,p=1$!!!$" + tail,    // not Base64
           "$argon2id$v=19$m=8,t=1,p=1$" + tail.substr(0, tail.find('$')),  // no hash
       })
    EXPECT_EQ(VerifyArgon2idKept(other, "pw"), std::nullopt) << other;
}
#endif

}  // namespace
}  // namespace velto::server
