#pragma once
// Each contact's mesh card: the mesh node they sent us, sealed, and their rendezvous secret as
// the caller protected it (this table never sees it in the clear).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace velto::store {

struct MeshCardRow {
  std::string peerId;
  Bytes sealedSecret;
  std::int64_t issuedMs = 0;
};

std::optional<MeshCardRow> QueryMeshCard(Database& db, std::string_view contact);
// Insert or replace. Returns the error text, empty on success.
std::string UpsertMeshCard(Database& db, std::string_view contact, std::string_view peerId,
                           std::span<const std::uint8_t> sealedSecret, std::int64_t issuedMs);
std::string DeleteMeshCard(Database& db, std::string_view contact);

}  // namespace velto::store
