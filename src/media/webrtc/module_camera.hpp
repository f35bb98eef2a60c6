#pragma once
// The client's camera: the media module's CameraCapture, opened when capture starts (off the UI
// thread, like every Start). Without the module Start reports "calls unavailable: ...".
#include <memory>
#include <mutex>

#include "media/webrtc/camera_source.hpp"
#include "media/webrtc/media_loader.hpp"

namespace velto::webrtc {

class ModuleCamera final : public CameraSource {
 public:
  using Loader = const LoadedMediaModule& (*)();

  explicit ModuleCamera(CameraOptions options = {}, Loader load = MediaModuleInstance);
  ~ModuleCamera() override;
  ModuleCamera(const ModuleCamera&) = delete;
  ModuleCamera& operator=(const ModuleCamera&) = delete;

  void SetOnFrame(FrameCallback callback) override;
  void SetOnError(ErrorCallback callback) override;
  std::string Start() override;
  void Stop() override;

 private:
  const CameraOptions options_;
  const Loader load_;
  std::mutex mu_;  // guards the handlers, camera_ and stopped_
  FrameCallback onFrame_;
  ErrorCallback onError_;
  std::unique_ptr<CameraSource> camera_;
  std::string error_;  // a failed load, reported by every Start
  bool stopped_ = false;
};

}  // namespace velto::webrtc
