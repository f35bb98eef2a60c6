#pragma once
// Who takes part in a soak: N accounts "soak0".."soakN-1", each a friend of its three neighbours on
// either side of a ring, and a group of four every eighth account (its creator and the next
// three, all friends of the creator). Fixed by N alone, so every run of a size meets the same
// graph; what they do is drawn from the run's seed.
#include <string>
#include <vector>

namespace velto::soak {

inline constexpr const char* kSoakPassword = "soak-password-1";

struct Member {
  int index = 0;
  std::string name;
  std::vector<int> friends;
  std::vector<int> groups;  // indices into Population::Groups()
};

struct SoakGroup {
  std::string id, name;
  std::vector<int> members;  // the creator first
};

class Population {
 public:
  explicit Population(int clients);
  const std::vector<Member>& Clients() const { return clients_; }
  const std::vector<SoakGroup>& Groups() const { return groups_; }
  bool AreFriends(int a, int b) const;

 private:
  std::vector<Member> clients_;
  std::vector<SoakGroup> groups_;
};

}  // namespace velto::soak
