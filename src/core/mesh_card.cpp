/*
 * Turns a card into six newline-separated lines (magic, sender, recipient, time, secret in
 * hexadecimal, node) and back, without keeping any state. The writer takes its fields as they are.
 * The parser holds all the rules and gives back nothing at all as soon as one part does not fit.
 */
#include "core/mesh_card.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>
#include <vector>

#include "crypto/e2ee/hex.hpp"

namespace velto::app {

namespace {

constexpr std::string_view kCardMagic = "velto-mesh-card 1";

bool plausiblePeerId(const std::string& id) {
  return id.size() >= 16 && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

std::string MeshCardText(const MeshCard& card) {
  std::string out(kCardMagic);
  for (const std::string& part : {card.sender, card.recipient, std::to_string(card.issuedMs),
                                  e2ee::HexEncode(card.secret), card.peerId})
    out += "\n" + part;
  return out;
}

std::optional<MeshCard> ParseMeshCard(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // Reading stops at seven parts, enough to see that a text is too long without splitting the
  // rest.
  std::string part;
  while (std::getline(in, part, '\n') && parts.size() <= 6) parts.push_back(part);
  if (parts.size() != 6 || parts[0] != kCardMagic) return std::nullopt;
  MeshCard card;
  card.sender = parts[1];
  card.recipient = parts[2];
  // Eighteen digits always fit a signed 64-bit number (its maximum has nineteen), so stoll below
  // cannot throw; digits alone also rule out signs and spaces.
  if (parts[3].empty() || parts[3].size() > 18 ||
      !std::all_of(parts[3].begin(), parts[3].end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  card.issuedMs = std::stoll(parts[3]);
  auto secret = e2ee::HexDecode(parts[4]);
  if (!secret || secret->size() != card.secret.size()) return std::nullopt;
  std::copy(secret->begin(), secret->end(), card.secret.begin());
  card.peerId = parts[5];
  if (card.sender.empty() || card.recipient.empty() || !plausiblePeerId(card.peerId))
    return std::nullopt;
  return card;
}

}  // namespace velto::app
