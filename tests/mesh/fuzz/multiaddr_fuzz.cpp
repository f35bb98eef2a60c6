// Multiaddrs and varints from a peer: binary, and the same bytes read as text. Whatever
// decodes must encode back to the same bytes.
#include <cstdlib>

#include "mesh/multiaddr.hpp"
#include "mesh/varint.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  (void)DecodeUvarint(in);
  if (auto m = Multiaddr::FromBytes(in)) {
    if (m->ToBytes() != Bytes(in.begin(), in.end())) std::abort();
    auto again = Multiaddr::Parse(m->ToString());
    if (!m->empty() && (!again || *again != *m)) std::abort();
    (void)m->Tcp();
    (void)m->Peer();
  }
  if (auto t = Multiaddr::Parse(AsString(in))) (void)Multiaddr::FromBytes(t->ToBytes());
  return 0;
}
