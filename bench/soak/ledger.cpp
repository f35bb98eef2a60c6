#include "ledger.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velto::soak {

namespace {
// A drop this close to a message's sending may have taken it from the recipient's socket, or
// left it written to a connection the server had not yet seen closed.
constexpr double kNearDropSeconds = 5;

bool hexField(std::string_view s, std::uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}
}  // namespace

Ledger::Ledger(std::size_t clients, std::uint32_t runTag, double intervalSeconds)
    : runTag_(runTag),
      interval_(intervalSeconds),
      bySender_(clients),
      drops_(clients),
      notes_(clients) {}

void Ledger::Note(std::uint32_t client, double at, std::string what) {
  notes_.at(client).push_back(Event{static_cast<float>(at), std::move(what)});
}

std::string Ledger::historyOf(std::uint32_t client, double from, double to) const {
  std::string out;
  for (const auto& e : notes_[client]) {
    if (e.at < from || e.at > to) continue;
    char at[32];
    std::snprintf(at, sizeof at, "%.2f", e.at);
    out += (out.empty() ? "" : ", ") + e.what + " " + at;
  }
  return out;
}

IntervalLatency& Ledger::intervalAt(double at) {
  auto i = static_cast<std::size_t>(std::max(0.0, at) / interval_);
  if (intervals_.size() <= i) intervals_.resize(i + 1);
  return intervals_[i];
}

std::string Ledger::Sent(std::uint32_t sender, bool group, double at,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& recipients) {
  auto& mine = bySender_.at(sender);
  SentMessage m;
  m.group = group;
  m.sentAt = static_cast<float>(at);
  for (auto [client, epoch] : recipients) m.to.push_back(Receipt{client, epoch, 0, -1});
  char id[40];
  std::snprintf(id, sizeof id, "%08x%08x%016llx", runTag_, sender,
                static_cast<unsigned long long>(mine.size()));
  mine.push_back(std::move(m));
  intervalAt(at).sent++;
  return id;
}

SentMessage* Ledger::find(std::string_view id, std::uint32_t* sender, std::uint64_t* seq) {
  std::uint64_t tag = 0, who = 0, n = 0;
  if (id.size() != 32 || !hexField(id.substr(0, 8), tag) || tag != runTag_ ||
      !hexField(id.substr(8, 8), who) || !hexField(id.substr(16), n) || who >= bySender_.size() ||
      n >= bySender_[who].size())
    return nullptr;
  if (sender) *sender = static_cast<std::uint32_t>(who);
  if (seq) *seq = n;
  return &bySender_[who][n];
}

void Ledger::Status(std::uint32_t sender, std::string_view id, std::string_view body) {
  std::uint32_t from = 0;
  SentMessage* m = find(id, &from);
  if (!m || from != sender) {
    ++foreign_;
    return;
  }
  // "not_sent" after "delivered_offline" is a queue that dropped it later: the last word holds.
  if (body == "delivered")
    m->ack = Ack::kDelivered;
  else if (body == "delivered_offline")
    m->ack = m->ack == Ack::kDelivered ? Ack::kDelivered : Ack::kQueued;
  else if (body == "not_sent")
    m->ack = Ack::kNotSent;
}

double Ledger::LatencyOf(const SentMessage& m, const Receipt& r) const {
  return (r.firstAt - m.sentAt) * 1000.0;
}

long Ledger::Received(std::uint32_t client, std::uint32_t epoch, std::string_view id, double at,
                      double* sentAt) {
  std::uint32_t sender = 0;
  SentMessage* m = find(id, &sender);
  if (!m) {
    ++foreign_;
    return -1;
  }
  if (sentAt) *sentAt = m->sentAt;
  for (auto& r : m->to) {
    if (r.client != client) continue;
    if (r.times++ == 0) {
      r.firstAt = static_cast<float>(at);
      if (r.epochAtSend != 0 && r.epochAtSend == epoch) {
        float ms = static_cast<float>(LatencyOf(*m, r));
        intervalAt(m->sentAt).ms.push_back(ms);
        samples_.push_back(Sample{m->sentAt, ms});
      }
    }
    return sender;
  }
  ++foreign_;  // a recipient it was not meant for
  return sender;
}

void Ledger::DroppedAbruptly(std::uint32_t client, double at) {
  drops_.at(client).push_back(static_cast<float>(at));
}

bool Ledger::droppedSoonAfter(std::uint32_t client, double at) const {
  for (float d : drops_[client])
    if (d >= at - kNearDropSeconds && d <= at + kNearDropSeconds) return true;
  return false;
}

LedgerCounts Ledger::Count(double from, double to) const {
  LedgerCounts c;
  for (const auto& mine : bySender_)
    for (const auto& m : mine) {
      if (m.sentAt < from || m.sentAt >= to) continue;
      for (const auto& r : m.to)
        if (r.times > 1) c.duplicates += r.times - 1u;
      if (m.group) {
        c.group++;
        for (const auto& r : m.to) {
          c.groupExpected++;
          (r.times ? c.groupReceived : c.groupMissing)++;
        }
        continue;
      }
      c.direct++;
      bool arrived = !m.to.empty() && m.to[0].times > 0;
      switch (m.ack) {
        case Ack::kDelivered:
        case Ack::kQueued:
          (m.ack == Ack::kDelivered ? c.delivered : c.queued)++;
          if (!arrived) {
            c.lost++;
            if (droppedSoonAfter(m.to[0].client, m.sentAt)) c.lostNearDrop++;
          }
          break;
        case Ack::kNotSent:
          c.notSent++;
          if (arrived) c.notSentArrived++;
          break;
        case Ack::kNone:
          c.noStatus++;
          (arrived ? c.noStatusArrived : c.noStatusMissing)++;
          break;
      }
    }
  return c;
}

std::uint64_t Ledger::Outstanding() const {
  std::uint64_t n = 0;
  for (const auto& mine : bySender_)
    for (const auto& m : mine) {
      if (!m.group && m.ack != Ack::kDelivered && m.ack != Ack::kQueued) continue;
      for (const auto& r : m.to)
        if (r.times == 0) ++n;
    }
  return n;
}

std::vector<float> Ledger::LatenciesBetween(double from, double to) const {
  std::vector<float> out;
  for (const auto& s : samples_)
    if (s.sentAt >= from && s.sentAt < to) out.push_back(s.ms);
  return out;
}

std::vector<std::string> Ledger::Faults(std::size_t limit) const {
  std::vector<std::string> lines;
  for (std::size_t s = 0; s < bySender_.size(); ++s)
    for (std::size_t n = 0; n < bySender_[s].size(); ++n) {
      const auto& m = bySender_[s][n];
      bool acked = m.ack == Ack::kDelivered || m.ack == Ack::kQueued;
      for (const auto& r : m.to) {
        const char* what = nullptr;
        if (r.times > 1)
          what = "delivered twice";
        else if (r.times == 0 && (acked || m.group))
          what = m.group ? "group delivery missing" : "lost";
        if (!what) continue;
        if (lines.size() == limit) return lines;
        char line[320];
        std::snprintf(
            line, sizeof line,
            "  %s: soak%zu #%zu (%s) to soak%u, sent at %.2f s, status %s, %s%s; recipient: ", what,
            s, n, m.group ? "group" : "direct", r.client, m.sentAt,
            m.ack == Ack::kDelivered ? "delivered"
            : m.ack == Ack::kQueued  ? "delivered_offline"
            : m.ack == Ack::kNotSent ? "not_sent"
                                     : "none",
            r.epochAtSend ? "recipient signed in then" : "recipient away then",
            droppedSoonAfter(r.client, m.sentAt) ? ", recipient dropped within 5 s of it" : "");
        lines.push_back(line + historyOf(r.client, m.sentAt - 10, m.sentAt + 30));
      }
    }
  return lines;
}

}  // namespace velto::soak
