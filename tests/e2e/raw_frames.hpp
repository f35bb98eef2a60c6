#pragma once
// What a test peer reports in its state's "raw" list: the frames its client received.
#include <string>
#include <vector>

#include "protocol/vuruz_message.hpp"
#include "testpeer_process.hpp"

namespace velto::testing {

// Frames the client received, decoded, of one type.
inline std::vector<protocol::VuruzMessage> rawOfType(const Json& state, const std::string& type) {
  std::vector<protocol::VuruzMessage> out;
  for (const auto& frame : state.value("raw", Json::array())) {
    auto d = protocol::DecodeJson(frame.get<std::string>());
    if (d.message && d.message->Type == type) out.push_back(*d.message);
  }
  return out;
}

}  // namespace velto::testing
