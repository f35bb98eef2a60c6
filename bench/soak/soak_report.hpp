#pragma once
// What the soak prints at the end: per interval the latency of live deliveries, the servers'
// CPU and RSS; per message kind what was acknowledged, delivered, delivered twice or lost; per
// fault what it cost and how long the clients took to be back; and the goals, passed or not.
#include <cstdio>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "soak_clients.hpp"

namespace velto::soak {

struct IntervalRow {
  double at = 0;          // end of the interval, seconds into the run
  double cpuPercent = 0;  // of one core, all nodes
  long rssKiB = 0;
  int online = 0;
};

struct FaultRecord {
  std::string name;
  double start = 0, end = 0;
  double recoveredAfter = -1;  // seconds after the end; -1: not within the wait
  int notRecovered = 0;        // clients still not back when the wait ended
  std::string note;
};

struct ReportInput {
  std::string setup;
  double workloadSeconds = 0;
  double actionsPerSecond = 0;
  double capacity = 0;  // messages per second the node carries at most; 0: not given
  bool nodeRestarted = false;
  std::vector<IntervalRow> rows;
  std::vector<FaultRecord> faults;
  ClientCounters counters;
  std::size_t faultLines = 20;
};

// Prints the report; true when every goal was met.
bool PrintReport(std::FILE* out, const Ledger& ledger, const ReportInput& in);

double Percentile(std::vector<float> v, double p);

}  // namespace velto::soak
