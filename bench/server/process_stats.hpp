#pragma once
// What /proc says about a process the load tools started: resident memory and CPU time.
#include <sys/types.h>

namespace velto::bench {

// Resident set size in KiB; 0 when the process is gone.
long ProcessRssKiB(pid_t pid);
// User and system CPU time so far, in seconds; 0 when the process is gone.
double ProcessCpuSeconds(pid_t pid);

}  // namespace velto::bench
