/*
 * Turns the ledger's message counts and latencies, and the samples, counters and faults the caller
 * gathered, into a printed report and a verdict. The tables and totals come first and decide
 * nothing; the goals after them print PASS or FAIL and together form the return value. Each fault
 * is widened to a window reaching from just before its start to 5 s past recovery, used twice: to
 * charge losses to the fault, and to keep its latencies out of the p99 goal.
 */
#include "soak_report.hpp"

#include <algorithm>

namespace velto::soak {

namespace {
constexpr double kP99GoalMs = 50;
// A fraction, compared strictly. The goal's text spells out the 5 % by hand, so a new value here
// needs that text changed too.
constexpr double kRssGrowthGoal = 0.05;
// Messages sent this long before a fault began count against it: they may be in flight.
constexpr double kFaultLeadSeconds = 1;
}  // namespace

// Takes a copy because nth_element reorders it. The rank is rounded down without interpolation:
// ten values at p = 0.99 give 0.99 * 9 = 8.91, so index 8, the second largest. An empty list gives
// 0, which a caller must not take for a fast result. p has to stay within 0 to 1.
double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

bool PrintReport(std::FILE* out, const Ledger& ledger, const ReportInput& in) {
  std::fprintf(out, "\n== soak: %s\n", in.setup.c_str());
  std::fprintf(out, "%8s %8s %9s %9s %9s %9s %8s\n", "until s", "msgs", "p50 ms", "p99 ms", "CPU %",
               "RSS MiB", "online");
  const auto& iv = ledger.Intervals();
  // Rows and ledger intervals are paired by index alone, so row i has to cover the same stretch as
  // interval i. A row past the ledger's last interval still prints, with 0 messages and 0 ms.
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    const auto& r = in.rows[i];
    std::vector<float> ms = i < iv.size() ? iv[i].ms : std::vector<float>{};
    std::uint64_t sent = i < iv.size() ? iv[i].sent : 0;
    std::fprintf(out, "%8.0f %8llu %9.2f %9.2f %9.1f %9.1f %8d\n", r.at,
                 static_cast<unsigned long long>(sent), Percentile(ms, 0.5), Percentile(ms, 0.99),
                 r.cpuPercent, static_cast<double>(r.rssKiB) / 1024.0, r.online);
  }
  LedgerCounts c = ledger.Count();
  std::fprintf(
      out,
      "direct messages: %llu sent; acknowledged %llu (delivered %llu, "
      "delivered_offline %llu); not_sent %llu; no status %llu (%llu arrived, %llu not)\n",
      static_cast<unsigned long long>(c.direct),
      static_cast<unsigned long long>(c.delivered + c.queued),
      static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.queued),
      static_cast<unsigned long long>(c.notSent), static_cast<unsigned long long>(c.noStatus),
      static_cast<unsigned long long>(c.noStatusArrived),
      static_cast<unsigned long long>(c.noStatusMissing));
  std::fprintf(out,
               "  acknowledged and lost: %llu (%llu of them with the recipient dropped within 5 s "
               "of the sending); told not_sent yet delivered: %llu\n",
               static_cast<unsigned long long>(c.lost),
               static_cast<unsigned long long>(c.lostNearDrop),
               static_cast<unsigned long long>(c.notSentArrived));
  std::fprintf(out,
               "group messages: %llu sent to %llu member deliveries: %llu received, %llu "
               "missing\n",
               static_cast<unsigned long long>(c.group),
               static_cast<unsigned long long>(c.groupExpected),
               static_cast<unsigned long long>(c.groupReceived),
               static_cast<unsigned long long>(c.groupMissing));
  std::fprintf(out, "delivered twice (extra copies, direct and group): %llu; unknown ids: %llu\n",
               static_cast<unsigned long long>(c.duplicates),
               static_cast<unsigned long long>(ledger.ForeignIds()));
  const auto& k = in.counters;
  std::fprintf(
      out,
      "clients: %llu sign-ins, %llu drops, %llu sign-outs, %llu closed by the server, "
      "%llu kicked, %llu failed connects, %llu refused sign-ins, %llu actions skipped\n",
      static_cast<unsigned long long>(k.signIns), static_cast<unsigned long long>(k.drops),
      static_cast<unsigned long long>(k.signOuts),
      static_cast<unsigned long long>(k.unexpectedEnds), static_cast<unsigned long long>(k.kicked),
      static_cast<unsigned long long>(k.connectFailures),
      static_cast<unsigned long long>(k.refused), static_cast<unsigned long long>(k.skipped));
  std::string sent = "  sent:", got = "  received:";
  for (const auto& [type, n] : k.sent) sent += " " + type + " " + std::to_string(n) + ",";
  for (const auto& [type, n] : k.received) got += " " + type + " " + std::to_string(n) + ",";
  std::fprintf(out, "%s\n%s\n", sent.c_str(), got.c_str());

  for (const auto& f : in.faults) {
    // A fault from 60 to 70 s, recovered after 3 s, is charged with 59 to 78 s; if it never
    // recovered, max turns the -1 into 0 and the window ends at 75 s. Windows of close faults can
    // overlap. The latency goal below builds the same window and has to change with this one.
    double until = f.end + std::max(0.0, f.recoveredAfter) + 5;
    LedgerCounts fc = ledger.Count(f.start - kFaultLeadSeconds, until);
    char back[64];
    if (f.recoveredAfter >= 0)
      std::snprintf(back, sizeof back, "%.1f s", f.recoveredAfter);
    else
      std::snprintf(back, sizeof back, "not within the wait (%d not back)", f.notRecovered);
    std::fprintf(out,
                 "fault %-13s at %6.1f–%6.1f s: acknowledged lost %llu (%llu near a drop), "
                 "group missing %llu, delivered twice %llu, every client back and delivering "
                 "after %s%s%s\n",
                 f.name.c_str(), f.start, f.end, static_cast<unsigned long long>(fc.lost),
                 static_cast<unsigned long long>(fc.lostNearDrop),
                 static_cast<unsigned long long>(fc.groupMissing),
                 static_cast<unsigned long long>(fc.duplicates), back, f.note.empty() ? "" : "; ",
                 f.note.c_str());
  }
  auto lines = ledger.Faults(in.faultLines);
  if (!lines.empty()) {
    std::fprintf(out, "first %zu faulty deliveries:\n", lines.size());
    for (const auto& l : lines) std::fprintf(out, "%s\n", l.c_str());
  }

  // Goals.
  bool ok = true;
  // A failed goal turns ok false for good, while the later goals are still judged and printed.
  auto goal = [&](bool pass, const std::string& text) {
    std::fprintf(out, "goal %-4s %s\n", pass ? "PASS" : "FAIL", text.c_str());
    ok = ok && pass;
  };
  goal(c.lost == 0, "0 acknowledged messages lost: " + std::to_string(c.lost));
  goal(c.duplicates == 0, "0 delivered twice: " + std::to_string(c.duplicates));
  // RSS over the last half of the workload, from its middle interval to its last.
  std::vector<const IntervalRow*> work;
  // Half a second of slack keeps a last workload row that was sampled a little late; rows after
  // that are left out.
  for (const auto& r : in.rows)
    if (r.at <= in.workloadSeconds + 0.5) work.push_back(&r);
  // A restarted node is a fresh process, so its memory before and after does not compare. This
  // branch leaves ok as it is.
  if (in.nodeRestarted) {
    std::fprintf(out, "goal n/a  RSS growth: a node was restarted during the run\n");
  } else if (work.size() >= 2) {
    // Ten rows give index 4, two give index 0. From 200 MiB there, 209 MiB at the end is 4.5 % and
    // passes, while 210 MiB is exactly 5 % and fails.
    const auto* mid = work[(work.size() - 1) / 2];
    const auto* last = work.back();
    double growth = mid->rssKiB > 0 ? static_cast<double>(last->rssKiB - mid->rssKiB) /
                                          static_cast<double>(mid->rssKiB)
                                    : 0;
    char text[160];
    std::snprintf(text, sizeof text,
                  "RSS growth under 5 %% over the last half: %+.1f %% (%.1f -> %.1f MiB)",
                  growth * 100, static_cast<double>(mid->rssKiB) / 1024,
                  static_cast<double>(last->rssKiB) / 1024);
    goal(growth < kRssGrowthGoal, text);
  }
  // Latency of live deliveries outside the faults and their recovery.
  std::vector<float> calm;
  double from = 0;
  std::vector<std::pair<double, double>> windows;
  for (const auto& f : in.faults)
    windows.emplace_back(f.start - kFaultLeadSeconds, f.end + std::max(0.0, f.recoveredAfter) + 5);
  // The sweep below only moves forward, so the windows must be in order of start. Windows 59–78
  // and 79–97 leave 0–59, 78–79 and 97 to the end of the workload as calm time.
  std::sort(windows.begin(), windows.end());
  for (const auto& [a, b] : windows) {
    auto part = ledger.LatenciesBetween(from, a);
    calm.insert(calm.end(), part.begin(), part.end());
    // A window that ends inside an earlier, longer one must not pull the calm time's start back.
    from = std::max(from, b);
  }
  auto rest = ledger.LatenciesBetween(from, in.workloadSeconds);
  calm.insert(calm.end(), rest.begin(), rest.end());
  double p99 = Percentile(calm, 0.99);
  // The load as messages relayed per second: one-to-one ones and each group member's copy.
  double rate = in.workloadSeconds > 0
                    ? static_cast<double>(c.direct + c.groupExpected) / in.workloadSeconds
                    : 0;
  char text[220];
  // The rate only informs the text and has no part in the verdict. 60,000 direct messages and
  // 60,000 member deliveries in 600 s make 200 msg/s, 20 % of a capacity of 1000.
  if (in.capacity > 0)
    std::snprintf(text, sizeof text,
                  "p99 under %.0f ms: %.2f ms at %.0f msg/s, %.1f %% of the %.0f msg/s capacity "
                  "given",
                  kP99GoalMs, p99, rate, 100.0 * rate / in.capacity, in.capacity);
  else
    std::snprintf(text, sizeof text,
                  "p99 under %.0f ms: %.2f ms at %.0f msg/s (%.0f actions/s; no --capacity given)",
                  kP99GoalMs, p99, rate, in.actionsPerSecond);
  // With no calm latencies Percentile gives 0, which would pass, hence the test for empty.
  goal(!calm.empty() && p99 < kP99GoalMs, text);
  // The lower bound is needed because -1, not recovered, is also below 30.
  for (const auto& f : in.faults)
    goal(f.recoveredAfter >= 0 && f.recoveredAfter < 30,
         "fault " + f.name + ": every client back and delivering within 30 s");
  return ok;
}

}  // namespace velto::soak
