#include "sink_recorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velto::audio::testing {

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace

bool SoundServerReachable() {
  const char* s = std::getenv("PULSE_SERVER");
  if (s == nullptr || *s == '\0') return false;
  return std::system("pactl info >/dev/null 2>&1") == 0;
}

PrivateNullSink::PrivateNullSink() {
  static std::atomic<int> counter{0};
  name_ = "velto_cue_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::string out =
      run("pactl load-module module-null-sink sink_name=" + name_ + " rate=48000 2>/dev/null");
  if (!out.empty()) module_ = std::atoi(out.c_str());
  if (out.empty() || (module_ == 0 && out[0] != '0')) module_ = -1;
}

PrivateNullSink::~PrivateNullSink() {
  if (module_ >= 0) run("pactl unload-module " + std::to_string(module_) + " 2>/dev/null");
}

std::string MonitorRecorder::Start(const std::string& sink) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRecordRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 441 * sizeof(std::int16_t);
  int err = 0;
  const std::string device = sink + ".monitor";
  pa_simple* rec = pa_simple_new(nullptr, "velto-cue-test", PA_STREAM_RECORD, device.c_str(),
                                 "monitor", &spec, nullptr, &attr, &err);
  if (rec == nullptr) return std::string("cannot record: ") + pa_strerror(err);
  thread_ = std::thread([this, rec] {
    std::int16_t chunk[441];
    while (!stop_) {
      if (pa_simple_read(rec, chunk, sizeof chunk, nullptr) < 0) break;
      std::lock_guard lock(mu_);
      samples_.insert(samples_.end(), chunk, chunk + 441);
      flowing_ = true;
    }
    pa_simple_free(rec);
  });
  while (!flowing_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return {};
}

std::vector<std::int16_t> MonitorRecorder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return samples_;
}

MonitorRecorder::~MonitorRecorder() {
  Stop();
}

}  // namespace velto::audio::testing
