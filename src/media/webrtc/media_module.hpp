#pragma once
// The boundary to the media module (velto-media.so): the GStreamer WebRTC stack and the camera,
// loaded with dlopen the first time a session is likely so a client that never calls maps no
// GStreamer library. The module and the client come from one build; kMediaModuleAbi guards
// against a stale module beside a newer client.
#include <memory>

#include "media/webrtc/call_stack.hpp"
#include "media/webrtc/camera_source.hpp"

namespace velto::webrtc {

inline constexpr int kMediaModuleAbi = 1;
inline constexpr const char* kMediaModuleFile = "velto-media.so";
inline constexpr const char* kMediaModuleEntry = "velto_media_module";

struct MediaModule {
  int abi;
  std::shared_ptr<CallStack> (*createCalls)(const CallManagerOptions& options);
  std::unique_ptr<CameraSource> (*createCamera)(const CameraOptions& options);
};

}  // namespace velto::webrtc

// The module's one exported symbol.
extern "C" const velto::webrtc::MediaModule* velto_media_module();
