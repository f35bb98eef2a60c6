// A stand-in for libFuzzer's driver where the compiler has none (GCC builds): runs every seed
// file given on the command line, then -runs=N inputs made by mutating the seeds with a fixed
// random seed, so a failure is reproducible. Accepts and ignores other -flag=value options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

void readSeeds(const std::filesystem::path& p, std::vector<Input>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(p, ec))
      if (entry.is_regular_file()) readSeeds(entry.path(), out);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return;
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Input mutate(const Input& base, std::mt19937_64& rng) {
  Input v = base;
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!v.empty()) v[rng() % v.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // insert a byte
        v.insert(v.begin() + static_cast<long>(v.empty() ? 0 : rng() % (v.size() + 1)),
                 static_cast<std::uint8_t>(rng()));
        break;
      case 2:  // erase a run
        if (!v.empty()) {
          std::size_t at = rng() % v.size();
          std::size_t n = std::min<std::size_t>(v.size() - at, 1 + rng() % 16);
          v.erase(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
        }
        break;
      case 3:  // duplicate a run
        if (!v.empty() && v.size() < 65536) {
          std::size_t at = rng() % v.size();
          std::size_t n = std::min<std::size_t>(v.size() - at, 1 + rng() % 32);
          Input run(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
          v.insert(v.begin() + static_cast<long>(rng() % (v.size() + 1)), run.begin(), run.end());
        }
        break;
      default: {  // an interesting byte
        static const std::uint8_t special[] = {0,   0xff, 0x7f, 0x80, '"', '\\', '{',  '}',
                                               '[', ']',  ':',  ',',  'u', '0',  0xc3, 0xed};
        if (!v.empty()) v[rng() % v.size()] = special[rng() % sizeof special];
      }
    }
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (argv[i][0] == '-') {
      continue;
    } else {
      readSeeds(argv[i], seeds);
    }
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  if (seeds.empty()) seeds.emplace_back();
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < runs; ++i) {
    Input in = mutate(seeds[rng() % seeds.size()], rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("standalone fuzz driver: %zu seeds, %ld mutated runs, no crash\n", seeds.size(),
              runs);
  return 0;
}
