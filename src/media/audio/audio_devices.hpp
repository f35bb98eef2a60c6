#pragma once
// The sound server's capture devices, and a short look at how loud one of them is. Both talk to
// PulseAudio on the calling thread and block for at most their timeout, so callers run them on a
// task of their own.
#include <chrono>
#include <string>
#include <vector>

namespace velto::audio {

struct CaptureDevice {
  std::string name;         // the source's identifier, what a record stream is opened with
  std::string description;  // the human-readable name the server gives it
};

struct CaptureDeviceList {
  std::vector<CaptureDevice> devices;  // in the server's order
  std::string error;                   // no sound server, or it did not answer in time
};

// The sources that record from hardware or a virtual input; the monitors of output devices are
// not microphones and are left out. server empty: the client library's default.
CaptureDeviceList ListCaptureDevices(std::chrono::milliseconds timeout = std::chrono::seconds(2),
                                     const std::string& server = {});

struct InputLevel {
  double peak = 0;  // largest sample, 0..1 of full scale
  double rms = 0;   // 0..1 of full scale
  std::string error;
  bool ok() const { return error.empty(); }
};

// Records duration of 8 kHz mono from source (empty: the server's default source) and measures
// it. Gives up after duration + timeout.
InputLevel MeasureInputLevel(const std::string& source, std::chrono::milliseconds duration,
                             std::chrono::milliseconds timeout = std::chrono::seconds(2),
                             const std::string& server = {});

}  // namespace velto::audio
