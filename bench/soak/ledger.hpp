#pragma once
// Every chat message the soak sends, what the server said about it and what each recipient got.
// A message's id carries the run, its sender and the sender's sequence number, so an arriving
// envelope or status finds its record without a map; ids from elsewhere are counted apart.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::soak {

// What the sender heard: nothing yet, written to the recipient, stored for later, refused.
enum class Ack : std::uint8_t { kNone, kDelivered, kQueued, kNotSent };

struct Receipt {
  std::uint32_t client = 0;
  std::uint32_t epochAtSend = 0;  // the recipient's sign-in then; 0: it was not signed in
  std::uint16_t times = 0;
  float firstAt = -1;  // seconds into the run
};

struct SentMessage {
  bool group = false;
  Ack ack = Ack::kNone;
  float sentAt = 0;
  std::vector<Receipt> to;
};

// The latency of deliveries that stayed within one sign-in of the recipient, per interval.
struct IntervalLatency {
  std::vector<float> ms;
  std::uint64_t sent = 0;
};

struct LedgerCounts {
  std::uint64_t direct = 0, delivered = 0, queued = 0, notSent = 0, noStatus = 0;
  std::uint64_t lost = 0;          // acknowledged, never received
  std::uint64_t lostNearDrop = 0;  // of those, the recipient dropped soon after it was sent
  std::uint64_t duplicates = 0;    // extra copies received, direct and group
  std::uint64_t noStatusArrived = 0, noStatusMissing = 0, notSentArrived = 0;
  std::uint64_t group = 0, groupExpected = 0, groupReceived = 0, groupMissing = 0;
};

class Ledger {
 public:
  Ledger(std::size_t clients, std::uint32_t runTag, double intervalSeconds);

  // Records a message from `sender` to `recipients` (with their current sign-in, 0 when away)
  // and returns its id.
  std::string Sent(std::uint32_t sender, bool group, double at,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& recipients);
  void Status(std::uint32_t sender, std::string_view id, std::string_view body);
  // A chat envelope with `id` arrived at `client` during its sign-in `epoch`. Returns the
  // sender when the id is one of this run's (for "still delivering" checks), else -1.
  long Received(std::uint32_t client, std::uint32_t epoch, std::string_view id, double at,
                double* sentAt = nullptr);
  // The client lost its connection without closing it: what was written to it but not read is
  // gone with it.
  void DroppedAbruptly(std::uint32_t client, double at);
  // What happened to a client's link (signed in on node 2, signed out, closed by the server),
  // shown beside its faulty deliveries.
  void Note(std::uint32_t client, double at, std::string what);

  // Counts over the messages sent within [from, to) seconds.
  LedgerCounts Count(double from = 0, double to = 1e18) const;
  // Direct messages acknowledged but not received, and group deliveries missing, so far.
  std::uint64_t Outstanding() const;
  const std::vector<IntervalLatency>& Intervals() const { return intervals_; }
  std::vector<float> LatenciesBetween(double from, double to) const;
  std::uint64_t ForeignIds() const { return foreign_; }
  // Up to `limit` lines describing lost and duplicated messages, for the report.
  std::vector<std::string> Faults(std::size_t limit) const;
  double LatencyOf(const SentMessage& m, const Receipt& r) const;

 private:
  SentMessage* find(std::string_view id, std::uint32_t* sender = nullptr,
                    std::uint64_t* seq = nullptr);
  bool droppedSoonAfter(std::uint32_t client, double at) const;
  IntervalLatency& intervalAt(double at);

  std::uint32_t runTag_;
  double interval_;
  std::vector<std::vector<SentMessage>> bySender_;
  std::vector<std::vector<float>> drops_;  // per client, abrupt drops
  struct Event {
    float at;
    std::string what;
  };
  std::vector<std::vector<Event>> notes_;  // per client
  std::string historyOf(std::uint32_t client, double from, double to) const;
  std::vector<IntervalLatency> intervals_;
  struct Sample {
    float sentAt, ms;
  };
  std::vector<Sample> samples_;
  std::uint64_t foreign_ = 0;
};

}  // namespace velto::soak
