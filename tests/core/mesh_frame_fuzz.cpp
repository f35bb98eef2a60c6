// Whatever a node sends, the mesh frame's parsers fail cleanly or give what seals back the same:
// the input as it arrives from the network, as the inner record of a box that opens (sealed
// here, so the field reader sees every byte), as an acknowledgement, and as a card's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mesh_card.hpp"
#include "core/mesh_frame.hpp"

using namespace velto;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const e2ee::KeyPair& keys(int which) {
  static const e2ee::KeyPair ann = e2ee::GenerateKeyPair().pair;
  static const e2ee::KeyPair bob = e2ee::GenerateKeyPair().pair;
  return which == 0 ? ann : bob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const e2ee::KeyPair& ann = keys(0);
  const e2ee::KeyPair& bob = keys(1);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const app::MeshId id{};

  (void)app::MeshFrameSender(input);
  if (app::OpenMeshFrame(input, ann.Public, bob.Private)) fail("an unsealed frame opened");
  if (app::IsMeshAck(input, "ann", "bob", id, ann.Public, bob.Private))
    fail("an unsealed acknowledgement passed");

  auto box = e2ee::Encrypt(std::span(data, size), bob.Public, ann.Private);
  if (!box.error.empty()) return 0;
  const std::string sealed(box.bytes.begin(), box.bytes.end());
  (void)app::IsMeshAck(std::string(1, '\x02') + sealed, "ann", "bob", id, ann.Public, bob.Private);
  auto opened = app::OpenMeshFrame(std::string("\x02\x03"
                                               "ann") +
                                       sealed,
                                   ann.Public, bob.Private);
  if (opened) {
    const std::string again = app::SealMeshFrame(opened->message, opened->header.id,
                                                 opened->header.timeMs, bob.Public, ann.Private);
    if (!again.empty()) {
      auto reopened = app::OpenMeshFrame(again, ann.Public, bob.Private);
      if (!reopened || !(reopened->message == opened->message) ||
          reopened->header.id != opened->header.id ||
          reopened->header.timeMs != opened->header.timeMs)
        fail("a frame does not seal back the same");
    }
  }

  if (auto card = app::ParseMeshCard(input)) {
    auto back = app::ParseMeshCard(app::MeshCardText(*card));
    if (!back || back->peerId != card->peerId || back->secret != card->secret ||
        back->issuedMs != card->issuedMs)
      fail("a card does not read back the same");
  }
  return 0;
}
