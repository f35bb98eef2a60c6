#pragma once
// Whether an offer's description is for a call or only for the data channel (a file sent
// without a call): the latter has no audio section.
#include <string>

namespace velto::webrtc {

inline bool IsDataOnlyOffer(const std::string& offer) {
  return offer.find("m=audio") == std::string::npos;
}

}  // namespace velto::webrtc
