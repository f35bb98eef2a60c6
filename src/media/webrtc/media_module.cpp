// The media module's entry point: the GStreamer stack behind the client's CallStack and
// CameraSource interfaces.
#include "media/webrtc/media_module.hpp"

#include "media/webrtc/call_manager.hpp"
#include "media/webrtc/camera_capture.hpp"

namespace {

std::shared_ptr<velto::webrtc::CallStack> createCalls(
    const velto::webrtc::CallManagerOptions& options) {
  return std::make_shared<velto::webrtc::CallManager>(options);
}

std::unique_ptr<velto::webrtc::CameraSource> createCamera(
    const velto::webrtc::CameraOptions& options) {
  return std::make_unique<velto::webrtc::CameraCapture>(options);
}

constexpr velto::webrtc::MediaModule kModule{velto::webrtc::kMediaModuleAbi, createCalls,
                                             createCamera};

}  // namespace

extern "C" __attribute__((visibility("default"))) const velto::webrtc::MediaModule*
velto_media_module() {
  return &kModule;
}
