#include "soak_population.hpp"

#include <algorithm>
#include <cstdlib>

namespace velto::soak {

namespace {
constexpr int kNeighbours = 3;  // friends on each side of the ring
constexpr int kGroupEvery = 8;
constexpr int kGroupSize = 4;
}  // namespace

Population::Population(int n) {
  clients_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& c = clients_[static_cast<std::size_t>(i)];
    c.index = i;
    c.name = "soak" + std::to_string(i);  // user names have three characters at least
    for (int d = -kNeighbours; d <= kNeighbours; ++d) {
      int f = ((i + d) % n + n) % n;
      if (d != 0 && f != i && std::find(c.friends.begin(), c.friends.end(), f) == c.friends.end())
        c.friends.push_back(f);
    }
  }
  if (n < kGroupSize) return;
  for (int i = 0; i < n; i += kGroupEvery) {
    SoakGroup g;
    // A group id names its creator; the number only has to be unique.
    g.id = "convo_" + std::to_string(1700000000000000000LL + i) + "_soak" + std::to_string(i);
    g.name = "soak " + std::to_string(i);
    for (int k = 0; k < kGroupSize; ++k) g.members.push_back((i + k) % n);
    for (int m : g.members)
      clients_[static_cast<std::size_t>(m)].groups.push_back(static_cast<int>(groups_.size()));
    groups_.push_back(std::move(g));
  }
}

bool Population::AreFriends(int a, int b) const {
  const auto& f = clients_[static_cast<std::size_t>(a)].friends;
  return std::find(f.begin(), f.end(), b) != f.end();
}

}  // namespace velto::soak
