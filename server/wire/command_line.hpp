#pragma once
// Flags and the optional config file (the same names, one "name = value" a line).
#include <string>

#include "server/config.hpp"

namespace velto::server {

struct CommandLine {
  ServerConfig config;
  std::string error;  // not empty: the arguments were refused
  std::string help;   // not empty: print it and exit successfully
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// Fills the database and outbox paths left empty with the defaults under the user's data
// directory ($XDG_DATA_HOME/vuruz, else ~/.local/share/vuruz).
void ApplyDefaultPaths(ServerConfig& config);

}  // namespace velto::server
