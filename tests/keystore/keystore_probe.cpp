// Signs in as a separate process would: opens the database, loads or creates the key pair and
// prints "<outcome> <fingerprint>". Usage: keystore_probe <main.db> <user> <key file>
#include <cstdio>
#include <string>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/key_pair_loader.hpp"
#include "store/schema.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <main.db> <user> <key file>\n", argv[0]);
    return 2;
  }
  auto opened = velto::store::Database::Open(argv[1]);
  if (!opened.db) {
    std::fprintf(stderr, "%s\n", opened.error.c_str());
    return 1;
  }
  velto::store::CreateSchema(*opened.db);
  velto::keystore::ProtectorOptions options;
  options.keyFile = argv[3];
  velto::keystore::PrivateKeyProtector protector(options);
  auto loaded = velto::keystore::LoadOrCreateKeyPair(*opened.db, argv[2], protector);
  std::printf("%s %s\n", velto::keystore::KeyPairOutcomeName(loaded.outcome),
              velto::e2ee::Fingerprint(loaded.pair.Public).c_str());
  return 0;
}
