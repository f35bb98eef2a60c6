/*
 * Creates the module's camera on the first Start and forwards Start and Stop to it. Handlers are
 * only stored until then and handed over at creation, so they must be set before the first Start.
 * Stop is final: a later Start returns an empty error and opens nothing.
 */
#include "media/webrtc/module_camera.hpp"

namespace velto::webrtc {

ModuleCamera::ModuleCamera(CameraOptions options, Loader load)
    : options_(std::move(options)), load_(load) {}

ModuleCamera::~ModuleCamera() {
  Stop();
}

void ModuleCamera::SetOnFrame(FrameCallback callback) {
  std::lock_guard lock(mu_);
  onFrame_ = std::move(callback);
}

void ModuleCamera::SetOnError(ErrorCallback callback) {
  std::lock_guard lock(mu_);
  onError_ = std::move(callback);
}

std::string ModuleCamera::Start() {
  CameraSource* camera = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    // A failed load is remembered in error_, so it is tried once; mu_ is held meanwhile, so Stop
    // waits for it.
    if (!camera_ && error_.empty()) {
      const LoadedMediaModule& loaded = load_();
      if (loaded.module) camera_ = loaded.module->createCamera(options_);
      if (!camera_) {
        error_ = loaded.error.empty() ? "calls unavailable: the media module made no camera"
                                      : loaded.error;
      } else {
        camera_->SetOnFrame(onFrame_);
        camera_->SetOnError(onError_);
      }
    }
    if (!error_.empty()) return error_;
    camera = camera_.get();
  }
  // The camera itself makes Start and Stop safe against each other; camera_ is kept until
  // the destructor.
  return camera->Start();
}

void ModuleCamera::Stop() {
  CameraSource* camera = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    camera = camera_.get();
  }
  if (camera) camera->Stop();
}

}  // namespace velto::webrtc
