#pragma once
// The card a user hands each contact, sealed: who it is from and for, when, the rendezvous
// secret and the mesh node. Its text form is parsed from what a contact sent, so it stays apart
// from the store and the UI (and is fuzzed on its own).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velto::app {

using MeshSecret = std::array<std::uint8_t, 32>;

struct MeshCard {
  std::string sender;
  std::string recipient;
  std::int64_t issuedMs = 0;
  MeshSecret secret{};
  std::string peerId;
};

// The card's text (what goes into the sealed body of a "mesh_card"), and back.
std::string MeshCardText(const MeshCard& card);
std::optional<MeshCard> ParseMeshCard(const std::string& text);

}  // namespace velto::app
