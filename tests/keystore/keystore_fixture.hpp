#pragma once
// A temporary home for one test: main.db with its schema, and where the key file would go.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/temp_dir.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"

namespace velto::keystore {

class KeystoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Database::Open(dbPath());
    ASSERT_EQ(opened.error, "");
    db_ = std::move(opened.db);
    store::CreateSchema(*db_);
  }

  std::string dbPath() const { return (dir_.path() / "main.db").string(); }
  std::filesystem::path keyFile() const { return dir_.path() / ".private_velto" / "wrapping.key"; }
  ProtectorOptions options() const {
    ProtectorOptions o;
    o.keyFile = keyFile();
    return o;
  }
  // What a later process would see: a protector with nothing cached.
  std::unique_ptr<PrivateKeyProtector> freshProtector() const {
    return std::make_unique<PrivateKeyProtector>(options());
  }
  store::Bytes storedPrivateKey(const std::string& user) {
    return store::QueryKeyPair(*db_, user).privateKey;
  }

  test::TempDir dir_;
  std::unique_ptr<store::Database> db_;
};

}  // namespace velto::keystore
