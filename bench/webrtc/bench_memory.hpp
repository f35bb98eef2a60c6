#pragma once
// The peak resident memory a piece of work adds: the kernel's high-water mark is reset when
// the measurement starts (clear_refs "5"), and VmHWM at the end is compared with VmRSS then.
#include <cstdint>
#include <fstream>
#include <string>

namespace velto::bench {

inline std::int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      std::int64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = statusKiB("VmRSS:");
  }
  std::int64_t ExtraBytes() const { return (statusKiB("VmHWM:") - start_) * 1024; }

 private:
  std::int64_t start_ = 0;
};

}  // namespace velto::bench
