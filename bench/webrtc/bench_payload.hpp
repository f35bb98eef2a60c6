#pragma once
// A file of the given size filled with pseudo-random bytes (the same for every run), so the
// transfer benches move data nothing along the way can compress or recognise.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace velto::bench {

inline void WritePayloadFile(const std::filesystem::path& p, std::int64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::mt19937 rng(1);
  for (char& c : block) c = static_cast<char>(rng());
  for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(block.size()))
    out.write(block.data(), std::min<std::int64_t>(left, block.size()));
}

}  // namespace velto::bench
