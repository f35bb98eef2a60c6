// One side of a call as a process of its own, for tests that put each side in a network
// namespace. Signalling is one JSON object per line: what it prints goes to the other side's
// standard input.
//   call_probe offer|answer <peer> <turn url> <turn user> <turn password>
// Prints {"t":"sdp"|"cand","v":...} for the other side, {"t":"state","v":<state>} and
// {"t":"msg","v":<text>} when the peer's data-channel message arrives. The answering side sends
// "hello through the relay" once its channel opens.
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "media/webrtc/call_manager.hpp"

using namespace velto::webrtc;
using nlohmann::json;

namespace {
std::mutex outMu;
void emit(const std::string& type, const std::string& value) {
  std::lock_guard lock(outMu);
  std::cout << json{{"t", type}, {"v", value}}.dump() << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: call_probe offer|answer <peer> <turn url> <user> <password>\n";
    return 2;
  }
  const std::string role = argv[1], peer = argv[2];
  Configuration config{{{{argv[3]}, argv[4], argv[5]}}};
  CallManager calls;
  calls.SetOnConnectionState([](const std::string&, ConnectionState state, const std::string&) {
    emit("state", ConnectionStateName(state));
  });
  calls.SetOnDataChannel([role](const std::string&, std::shared_ptr<DataChannel> channel) {
    channel->SetOnMessage(
        [](std::vector<std::uint8_t> m) { emit("msg", std::string(m.begin(), m.end())); });
    if (role == "answer") {
      const std::string hello = "hello through the relay";
      channel->Send(std::vector<std::uint8_t>(hello.begin(), hello.end()));
    }
  });
  auto onCandidate = [](const std::string& c) { emit("cand", c); };
  if (role == "offer") {
    auto offer = calls.CreateOffer(peer, onCandidate, config);
    if (!offer.ok()) {
      emit("error", offer.error);
      return 1;
    }
    emit("sdp", offer.description);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("t")) continue;
    const std::string t = j["t"], v = j.value("v", "");
    if (t == "sdp" && role == "answer") {
      auto answer = calls.HandleOffer(peer, v, onCandidate, config);
      emit(answer.ok() ? "sdp" : "error", answer.ok() ? answer.description : answer.error);
    } else if (t == "sdp") {
      if (std::string e = calls.HandleAnswer(peer, v); !e.empty()) emit("error", e);
    } else if (t == "cand") {
      if (std::string e = calls.AddICECandidate(peer, v); !e.empty()) emit("error", e);
    } else if (t == "quit") {
      break;
    }
  }
  calls.EndCall(peer);
  return 0;
}
