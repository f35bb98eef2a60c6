/*
 * Tracks calls by peer name in two tables: calls_ for calls that have a window and ringing_ for
 * incoming ones still undecided. Signalling, connection states and the view change the entries,
 * and effects leave through the hooks. A call usually ends in two steps: endWithReason marks it
 * ended and leaves the reason showing, then CallClosed erases the entry and notes one line about
 * it. Timers are plain time points, so the owner has to call Tick when NextDeadline falls due. No
 * lock is taken here, so calls must not overlap across threads.
 */
#include "core/call_session.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/log.hpp"

namespace velto::core {

using webrtc::CallRecovery;
using webrtc::ConnectionState;

CallSession::CallSession(Options options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

std::string CallSession::SpokenLength(std::chrono::seconds elapsed) {
  // A negative length counts as zero. 3725 seconds gives 3725 / 3600 = 1, 62 % 60 = 2 and 3725 %
  // 60 = 5, so "1:02:05"; 65 seconds gives "1:05".
  const long long total = std::max<long long>(0, elapsed.count());
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

// The pointer survives insertions into the map but not the erasure of its entry. A hook may lead
// to CallClosed, so look the call up again after running one.
CallSession::Call* CallSession::find(const std::string& peer) {
  auto it = calls_.find(peer);
  return it == calls_.end() ? nullptr : &it->second;
}

void CallSession::send(const std::string& type, const std::string& peer) {
  if (hooks_.send) hooks_.send(type, peer);
}

void CallSession::endMedia(const std::string& peer) {
  if (hooks_.endMedia) hooks_.endMedia(peer);
}

void CallSession::noteCall(const std::string& peer, const std::string& text) {
  if (hooks_.noteCall) hooks_.noteCall(peer, text);
}

void CallSession::setStatus(const std::string& peer, Call& call, const std::string& text) {
  // Stored before the hook runs, so a view that asks StatusOf from inside it gets the new text.
  call.status = text;
  if (hooks_.showStatus) hooks_.showStatus(peer, text);
}

// ---- placing ----

bool CallSession::MayPlace(const std::string& peer) {
  if (peer.empty() || placing_.count(peer) != 0) return false;
  if (Call* call = find(peer)) {
    if (!call->ended) return false;
    // The last call only still says why it ended.
    if (hooks_.closeCall) hooks_.closeCall(peer);
    // If the view already reported its closing from within closeCall, this second call finds no
    // entry and returns, so the line is noted once.
    CallClosed(peer);
  }
  return true;
}

void CallSession::OfferFailed(const std::string& peer, const std::string& error) {
  // The empty outcome leaves the choice of line to CallClosed, which notes nothing for a call that
  // was neither sent nor answered. No call_end goes out.
  endWithReason(peer, "Could not start the call: " + error, {}, false);
}

void CallSession::OfferSent(const std::string& peer) {
  Call* call = find(peer);
  // Opened must have made the entry first; without one the offer is not recorded and no ring
  // time-out runs.
  if (!call) return;
  call->outgoing = true;
  // Decides the role in recovery: CallRecovery is built with it, and TakeRestart refuses renewals
  // on the caller's side.
  call->caller = true;
  // Nobody answers: the call ends on its own instead of ringing forever.
  if (!call->counting && !call->ended) call->ringUntil = now() + options_.ringTimeout;
}

// ---- the call window ----

void CallSession::Opened(const std::string& peer, const std::string& status) {
  // An existing entry is reused with all its flags, so an ended call must be removed first, as
  // MayPlace and OnIncomingOffer do.
  Call& call = calls_[peer];
  setStatus(peer, call, status);
}

bool CallSession::InProgress(const std::string& peer) const {
  auto it = calls_.find(peer);
  // Not the opposite of Ended: for a peer without an entry both return false.
  return it != calls_.end() && !it->second.ended;
}

void CallSession::CallClosed(const std::string& peer) {
  auto it = calls_.find(peer);
  if (it == calls_.end()) return;
  // Copied and erased before any hook runs, so a nested CallClosed for the same peer finds nothing
  // and cannot send or note twice.
  const Call call = it->second;
  calls_.erase(it);
  std::string line;
  // The order decides the line: a call that ever connected is noted with its length even if it
  // failed later, and the outcome text counts only for one that never did.
  if (call.counting) {
    line = "Call, " +
           SpokenLength(std::chrono::duration_cast<std::chrono::seconds>(now() - call.start));
  } else if (!call.outcome.empty()) {
    line = call.outcome;
  } else if (call.outgoing) {
    line = "Cancelled call";
  } else if (call.answered) {
    line = "Call ended before it connected";
  }
  // A call already marked ended has had its media ended and, where needed, its call_end sent; only
  // a window closed on a live call does both here.
  if (!call.ended) {
    send("call_end", peer);
    endMedia(peer);
  }
  if (!line.empty()) noteCall(peer, line);
}

// ---- being rung ----

CallSession::Verdict CallSession::OnIncomingOffer(const std::string& peer) {
  // One call at a time: a second caller is declined instead of replacing the call in progress.
  // A call that only still says why it ended does not count.
  const bool busy =
      std::any_of(calls_.begin(), calls_.end(),
                  [&](const auto& c) { return c.first != peer && !c.second.ended; }) ||
      std::any_of(ringing_.begin(), ringing_.end(), [&](const auto& r) { return r.first != peer; });
  Call* own = find(peer);
  // A new offer from the peer of a live call is declined too; renewing that call's connection goes
  // through TakeRestart instead.
  if (busy || (own && !own->ended)) {
    Logf("Declined a call from %s: already in a call", peer.c_str());
    send("call_reject", peer);
    return Verdict::Decline;
  }
  if (own) {
    if (hooks_.closeCall) hooks_.closeCall(peer);
    CallClosed(peer);
  }
  if (auto it = ringing_.find(peer); it != ringing_.end()) {
    // The caller offered again: ring with the new offer.
    it->second.fate = Fate::Replaced;
    // Should the view answer with RingingClosed, the Replaced fate makes that silent: no
    // call_reject, no note. The entry may then be gone already, which is why the erase below goes
    // by name and not by iterator.
    if (hooks_.closeRinging) hooks_.closeRinging(peer);
    ringing_.erase(peer);
  }
  return Verdict::Ring;
}

void CallSession::Ringing(const std::string& peer) {
  // Nobody answers here: the call counts as missed (the caller gives up at the same time).
  ringing_[peer] = Ring{Fate::Undecided, now() + options_.ringTimeout};
}

void CallSession::AnsweredHere(const std::string& peer) {
  // The flag is kept only if Opened has already made the call's entry. It makes CallClosed note
  // "Call ended before it connected" when the call closes too early.
  if (Call* call = find(peer)) call->answered = true;
  if (auto it = ringing_.find(peer); it != ringing_.end()) it->second.fate = Fate::Answered;
}

void CallSession::RingingClosed(const std::string& peer) {
  auto it = ringing_.find(peer);
  if (it == ringing_.end()) return;
  // Read and erased before the hooks, so reporting the same closing twice has no further effect.
  const Fate fate = it->second.fate;
  ringing_.erase(it);
  switch (fate) {
    // Nobody set a fate, so the ringing view was closed without an answer, which counts as
    // declining. Answered and Replaced fall through to the default and stay silent.
    case Fate::Undecided:
      send("call_reject", peer);
      noteCall(peer, "Declined");
      break;
    case Fate::Missed: {
      const std::string text = "Missed call from " + peer;
      noteCall(peer, text);
      if (hooks_.notify) hooks_.notify("Missed call", text);
      break;
    }
    default:
      break;
  }
}

// ---- signalling ----

void CallSession::OnAnswered(const std::string& peer) {
  Call* call = find(peer);
  if (!call || call->ended) return;
  call->answered = true;
  // Without this, Tick would still end the answered call with "No answer" while it connects.
  call->ringUntil.reset();
  // If the connection came up before this answer was handled, its connected status stays.
  if (!call->counting) setStatus(peer, *call, "Connecting...");
}

bool CallSession::OnEnded(const std::string& peer) {
  // The caller gave up while this side still rings: a missed call.
  if (auto it = ringing_.find(peer); it != ringing_.end()) {
    it->second.fate = Fate::Missed;
    if (hooks_.closeRinging) hooks_.closeRinging(peer);
    // A view that does not report its closing still gets the line.
    RingingClosed(peer);
  }
  Call* call = find(peer);
  // The result speaks of calls_ only: a ring that was just turned into a missed call still returns
  // false.
  if (!call) return false;
  // The peer hung up: the call ends without answering back.
  if (!call->ended) {
    // Set before closeCall, so that CallClosed, whether reached from the view or below, sends no
    // call_end and does not end the media again.
    call->ended = true;
    endMedia(peer);
  }
  if (hooks_.closeCall) hooks_.closeCall(peer);
  CallClosed(peer);
  return true;
}

bool CallSession::OnRejected(const std::string& peer) {
  Call* call = find(peer);
  // A rejection that arrives after the call connected is ignored, so it cannot cut off a running
  // conversation.
  if (!call || call->ended || call->counting) return false;
  endWithReason(peer, peer + " declined the call", "Declined", false);
  return true;
}

bool CallSession::OnCallError(const std::string& error) {
  // The server names no peer: the error belongs to a call still waiting for its answer, the
  // one whose name it starts with when several wait.
  std::vector<std::string> waiting;
  for (const auto& [peer, call] : calls_)
    if (call.outgoing && !call.answered && !call.ended) waiting.push_back(peer);
  std::string target;
  // The added space makes the whole name match: with bob and bobby waiting, "bobby is offline"
  // picks bobby, not bob.
  for (const auto& peer : waiting)
    if (error.rfind(peer + " ", 0) == 0) target = peer;
  // A lone waiting call takes the error even if the text does not start with its name. With
  // several waiting and no match, no call is touched and the result is false.
  if (target.empty() && waiting.size() == 1) target = waiting.front();
  if (target.empty()) return false;
  endWithReason(target, error, "Call failed: " + error, false);
  return true;
}

bool CallSession::TakeRestart(const std::string& peer) {
  // Only the callee of a call in progress takes one; it never rings.
  Call* call = find(peer);
  if (!call || call->ended || call->caller) {
    Logf("Ignored a renewed connection from %s: no call in progress with them", peer.c_str());
    return false;
  }
  // Each one costs a pipeline and a handshake: a peer gets one a second at most (ours come
  // seconds apart).
  const auto at = now();
  if (at - call->lastRenewal < std::chrono::seconds(1)) {
    Logf("Ignored a renewed connection from %s: too soon after the last", peer.c_str());
    return false;
  }
  // Only an accepted renewal moves the mark, so refused ones do not lengthen the wait: after one
  // taken at 0 s, another at 0.6 s is refused and one at 1.1 s is taken.
  call->lastRenewal = at;
  return true;
}

// ---- the connection ----

bool CallSession::OnConnectionState(const std::string& peer, ConnectionState state,
                                    const std::string& reason) {
  Call* call = find(peer);
  if (!call) return false;
  // Late states of an ended call are swallowed as handled, so they neither overwrite the reason on
  // show nor start recovery.
  if (call->ended) return true;
  // A peer that signed out is not coming back: no point waiting for it.
  if ((state == ConnectionState::Failed || state == ConnectionState::Disconnected) &&
      hooks_.peerOffline && hooks_.peerOffline(peer)) {
    endOnItsOwn(peer, reason.empty() ? "the connection failed" : reason);
    return true;
  }
  // The role is read once, at the first state that gets here, so on the calling side OfferSent has
  // to come before it.
  if (!call->recovery)
    call->recovery = std::make_shared<CallRecovery>(call->caller, options_.recovery);
  auto recovery = call->recovery;
  applyRecovery(peer, recovery->OnState(state, now()), reason);
  return true;
}

void CallSession::startDuration(const std::string& peer, Call& call) {
  // Reconnecting leads here again; returning early keeps the original start, so the length spans
  // interruptions and showConnected runs once per call.
  if (call.counting) return;
  call.counting = true;
  call.start = now();
  call.ringUntil.reset();
  call.answered = true;
  if (hooks_.showConnected) hooks_.showConnected(peer, call.start);
}

void CallSession::applyRecovery(const std::string& peer,
                                const std::vector<CallRecovery::Action>& actions,
                                const std::string& reason) {
  using Action = CallRecovery::Action;
  for (Action action : actions) {
    // Looked up anew for each action, because the hooks of the previous one may have ended or
    // erased the call; the remaining actions are then dropped.
    Call* call = find(peer);
    if (!call || call->ended) return;
    switch (action) {
      case Action::ShowConnected:
        // Stops the recovery ticks, which would otherwise keep coming while connected.
        call->recoveryAt.reset();
        setStatus(peer, *call, "Connected P2P");
        startDuration(peer, *call);
        break;
      case Action::ShowReconnecting:
        setStatus(peer, *call, "Reconnecting…");
        // Arms the first tick; from then on recoveryTick re-arms itself until the call reconnects
        // or ends.
        call->recoveryAt = now() + options_.recoveryTick;
        break;
      case Action::Restart:
        Logf("[WebRTC] Renewing the connection with %s", peer.c_str());
        if (hooks_.restart) hooks_.restart(peer);
        break;
      case Action::EndNow:
        endOnItsOwn(peer, reason.empty() ? "the connection failed" : reason);
        return;
      case Action::GiveUp:
        endOnItsOwn(peer, CallRecovery::GiveUpReason(peer));
        return;
    }
  }
}

void CallSession::recoveryTick(const std::string& peer) {
  Call* call = find(peer);
  if (!call || !call->recovery) return;
  // Re-armed before the actions are applied, so an action that clears the timer has the last word.
  call->recoveryAt = now() + options_.recoveryTick;
  if (hooks_.peerOffline && hooks_.peerOffline(peer)) {
    endOnItsOwn(peer, CallRecovery::GiveUpReason(peer));
    return;
  }
  auto recovery = call->recovery;
  applyRecovery(peer, recovery->OnTick(now()), {});
}

void CallSession::endOnItsOwn(const std::string& peer, const std::string& reason) {
  Call* call = find(peer);
  if (!call || call->ended) return;
  call->recoveryAt.reset();
  // The peer is unreachable: end the call on this side and tell the peer, in case it still
  // hears us.
  endWithReason(peer, "Call ended: " + reason, "Call failed", true);
  if (hooks_.forgetWindow) hooks_.forgetWindow(peer);
}

void CallSession::endWithReason(const std::string& peer, const std::string& why,
                                const std::string& outcome, bool sendEnd) {
  Call* call = find(peer);
  if (!call || call->ended) return;
  // Set before the hooks, so a nested attempt to end the call returns at once and the first reason
  // stands.
  call->ended = true;
  call->outcome = outcome;
  call->ringUntil.reset();
  call->recoveryAt.reset();
  // The entry stays until this time so the window can show why the call ended; Tick then closes
  // it, unless the window or a new call with the peer removes it earlier.
  call->closeAt = now() + options_.endedLinger;
  setStatus(peer, *call, why);
  if (hooks_.showEnded) hooks_.showEnded(peer);
  if (sendEnd) send("call_end", peer);
  endMedia(peer);
}

// ---- time ----

void CallSession::Tick() {
  const auto at = now();
  // Due names are collected first because the handlers erase entries from the maps walked here.
  // Each one is checked again before it is handled, since an earlier handler may have removed the
  // call or moved its timer. A call that ends during this pass is not in lingered, so it closes in
  // a later Tick.
  std::vector<std::string> unanswered, missed, lingered, recovering;
  for (const auto& [peer, call] : calls_) {
    if (call.ringUntil && *call.ringUntil <= at) unanswered.push_back(peer);
    if (call.recoveryAt && *call.recoveryAt <= at) recovering.push_back(peer);
    if (call.closeAt && *call.closeAt <= at) lingered.push_back(peer);
  }
  for (const auto& [peer, ring] : ringing_)
    if (ring.until <= at) missed.push_back(peer);

  for (const auto& peer : unanswered)
    if (Call* call = find(peer); call && call->ringUntil && *call->ringUntil <= at) {
      call->ringUntil.reset();
      endWithReason(peer, "No answer", "No answer", true);
    }
  for (const auto& peer : recovering)
    if (Call* call = find(peer); call && call->recoveryAt && *call->recoveryAt <= at)
      recoveryTick(peer);
  for (const auto& peer : missed)
    if (auto it = ringing_.find(peer); it != ringing_.end() && it->second.until <= at) {
      // The same fate as when the caller gives up: the miss is noted and notified, and no
      // call_reject is sent.
      it->second.fate = Fate::Missed;
      if (hooks_.closeRinging) hooks_.closeRinging(peer);
      RingingClosed(peer);
    }
  for (const auto& peer : lingered)
    if (Call* call = find(peer); call && call->closeAt && *call->closeAt <= at) {
      call->closeAt.reset();
      if (hooks_.closeCall) hooks_.closeCall(peer);
      CallClosed(peer);
    }
}

// The earliest timer of all calls and rings, or nothing when none is set; with timers at 12 s and
// 30 s it is the one at 12 s. It may already be past. Other methods set and clear timers, so ask
// again after each of them, not only after Tick.
std::optional<CallSession::TimePoint> CallSession::NextDeadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](const std::optional<TimePoint>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& [peer, call] : calls_) {
    consider(call.ringUntil);
    consider(call.recoveryAt);
    consider(call.closeAt);
  }
  for (const auto& [peer, ring] : ringing_) consider(ring.until);
  return next;
}

// ---- what the view shows ----

bool CallSession::Ended(const std::string& peer) const {
  auto it = calls_.find(peer);
  return it != calls_.end() && it->second.ended;
}

bool CallSession::Counting(const std::string& peer) const {
  auto it = calls_.find(peer);
  // Stays true after a connected call has ended, until CallClosed removes the entry.
  return it != calls_.end() && it->second.counting;
}

std::string CallSession::StatusOf(const std::string& peer) const {
  auto it = calls_.find(peer);
  return it == calls_.end() ? std::string() : it->second.status;
}

}  // namespace velto::core
