// The clients of a sign-in storm: many connections signing in at the same moment, as after a
// server restart, each behaving as the desktop client does when told to come back later.
#pragma once

#include <string>
#include <vector>

namespace velto::bench {

struct StormTally {
  std::vector<double> signedInAt;  // seconds from the start, one per client signed in
  long deferred = 0;               // told to come back later (and came back)
  long refused = 0;                // any other failed answer
  long closedWithFrame = 0;        // the server closed before answering, with a close frame
  long closedSilently = 0;         // ... without one
  long connectFailed = 0;          // no connection, or no upgrade

  // One line for the parent ("STORM ..."), and back.
  std::string Encode() const;
  static bool Decode(const std::string& line, StormTally& into);  // adds to `into`
};

// Clients `first`..`first + count` (users "ls<n>", all with `password`, client n with
// tickets[n - first] when given: the ticket of its sign-in before the restart), all starting at
// `startAtUnixMs` and giving up at `limitSeconds` after it. Signed-in clients stay connected,
// answering pings, until every client of this process is done.
StormTally RunStormClients(int port, int first, int count, const std::string& password,
                           std::vector<std::string> tickets, double startAtUnixMs,
                           double limitSeconds);

std::string StormUser(int n);

}  // namespace velto::bench
