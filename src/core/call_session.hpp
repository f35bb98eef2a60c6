#pragma once
// What a call is, apart from its windows and its media: per peer, whether it rings here, is
// placed, connects, reconnects or is over; when it stops ringing; the one "call_end" this side
// sends; and the line each call leaves in its conversation ("Call, 3:12", "Declined").
//
// Plain C++, no Qt, one thread (the UI thread in the client). The view and the media are hooks:
// the session says what to show and what to send, the caller shows it and forwards clicks,
// signalling and connection states. Time comes from the clock in Options; whoever owns the
// session calls Tick() at NextDeadline() (or later), nothing here waits.
//
// Re-entrancy: closeCall and closeRinging may call back CallClosed / RingingClosed at once
// (a window that closes reports its closing); the session expects that.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/webrtc/call_recovery.hpp"
#include "media/webrtc/connection_state.hpp"

namespace velto::core {

class CallSession {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Options {
    // How long a call rings, on either side, before it counts as not answered.
    std::chrono::milliseconds ringTimeout{45000};
    // How long a call that ended on its own still shows why before it closes.
    std::chrono::milliseconds endedLinger{3000};
    // How often a lost path is looked at while it reconnects.
    std::chrono::milliseconds recoveryTick{250};
    webrtc::CallRecovery::Options recovery;
    std::function<TimePoint()> now;  // empty: steady_clock::now
  };

  struct Hooks {
    // An envelope without a description to the peer: "call_end", "call_reject".
    std::function<void(const std::string& type, const std::string& peer)> send;
    // The media session with the peer ends on this side.
    std::function<void(const std::string& peer)> endMedia;
    // Offer the peer a fresh connection for the call in progress ("call_restart").
    std::function<void(const std::string& peer)> restart;
    // A line in the peer's conversation and its history.
    std::function<void(const std::string& peer, const std::string& text)> noteCall;
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Whether the peer is signed out (a lost path will not come back).
    std::function<bool(const std::string& peer)> peerOffline;
    // ---- the view ----
    std::function<void(const std::string& peer, const std::string& text)> showStatus;
    // The call connected: the duration counts from since.
    std::function<void(const std::string& peer, TimePoint since)> showConnected;
    // The call is over; its window only says why (controls off, the duration stops).
    std::function<void(const std::string& peer)> showEnded;
    // The window is no longer the peer's call window for anyone looking it up, so a late
    // "call_end" does not close it before its reason could be read.
    std::function<void(const std::string& peer)> forgetWindow;
    std::function<void(const std::string& peer)> closeCall;
    std::function<void(const std::string& peer)> closeRinging;
  };

  CallSession(Options options, Hooks hooks);

  // ---- placing a call ----
  // Whether a call to the peer may be placed now. A call that only still shows why it ended is
  // closed first (closeCall).
  bool MayPlace(const std::string& peer);
  void NotePlacing(const std::string& peer) { placing_.insert(peer); }
  void DonePlacing(const std::string& peer) { placing_.erase(peer); }
  bool Placing(const std::string& peer) const { return placing_.count(peer) != 0; }
  // The offer could not be made: the call shows why and sends nothing. Its window must exist
  // (Opened) first.
  void OfferFailed(const std::string& peer, const std::string& error);
  // The offer went out: the call rings at the peer until ringTimeout.
  void OfferSent(const std::string& peer);

  // ---- the call window ----
  // The peer's call window opened showing status.
  void Opened(const std::string& peer, const std::string& status);
  bool HasCall(const std::string& peer) const { return calls_.count(peer) != 0; }
  // A call whose window is open and not over.
  bool InProgress(const std::string& peer) const;
  // The window closed however it closed (hang-up, close control, linger over).
  void CallClosed(const std::string& peer);

  // ---- being rung ----
  enum class Verdict { Ring, Decline };
  // A call offer from the peer. Decline (one call at a time) has sent "call_reject" already.
  // Ring: a call with the peer that only showed why it ended was closed, and a window ringing
  // with an older offer of the peer was closed; the caller now shows the ringing window and
  // calls Ringing.
  Verdict OnIncomingOffer(const std::string& peer);
  void Ringing(const std::string& peer);
  bool IsRinging(const std::string& peer) const { return ringing_.count(peer) != 0; }
  // The answer went out: the ringing ends without a line (the caller closes its window).
  void AnsweredHere(const std::string& peer);
  // The ringing window closed: declined unless it was answered, replaced or missed.
  void RingingClosed(const std::string& peer);

  // ---- signalling ----
  // The peer's answer was applied.
  void OnAnswered(const std::string& peer);
  // The peer hung up (or gave up while this side rings). false when there is nothing of a call
  // with the peer here, so whatever session is left without a window is the caller's to end.
  bool OnEnded(const std::string& peer);
  // The peer declined a call still waiting for its answer; false when there is no such call,
  // and the caller treats it as OnEnded.
  bool OnRejected(const std::string& peer);
  // The server could not place a call; true when a waiting call shows the error.
  bool OnCallError(const std::string& error);
  // The peer offers a fresh connection: true when it is to be answered (callee of a call in
  // progress, at most one a second).
  bool TakeRestart(const std::string& peer);

  // ---- the connection ----
  // false when no call window shows the peer's call (a session of files only, say).
  bool OnConnectionState(const std::string& peer, webrtc::ConnectionState state,
                         const std::string& reason);

  // ---- time ----
  void Tick();
  std::optional<TimePoint> NextDeadline() const;

  // ---- what the view shows ----
  bool Ended(const std::string& peer) const;
  bool Counting(const std::string& peer) const;
  std::string StatusOf(const std::string& peer) const;

  // "3:12" or "1:02:05": how long a finished call lasted, for its line in the conversation.
  static std::string SpokenLength(std::chrono::seconds elapsed);

 private:
  struct Call {
    std::string status;
    bool counting = false;
    TimePoint start{};
    bool ended = false;
    bool caller = false;  // this side placed the call, so it renews a lost path
    bool outgoing = false;
    bool answered = false;
    std::string outcome;  // the conversation's line for a call that did not connect
    std::shared_ptr<webrtc::CallRecovery> recovery;
    TimePoint lastRenewal{};  // the peer's last "call_restart" taken
    std::optional<TimePoint> ringUntil, recoveryAt, closeAt;
  };
  enum class Fate { Undecided, Answered, Missed, Replaced };
  struct Ring {
    Fate fate = Fate::Undecided;
    TimePoint until{};
  };

  TimePoint now() const { return options_.now ? options_.now() : Clock::now(); }
  Call* find(const std::string& peer);
  void setStatus(const std::string& peer, Call& call, const std::string& text);
  void startDuration(const std::string& peer, Call& call);
  void applyRecovery(const std::string& peer,
                     const std::vector<webrtc::CallRecovery::Action>& actions,
                     const std::string& reason);
  void recoveryTick(const std::string& peer);
  void endOnItsOwn(const std::string& peer, const std::string& reason);
  void endWithReason(const std::string& peer, const std::string& why, const std::string& outcome,
                     bool sendEnd);
  void endMedia(const std::string& peer);
  void noteCall(const std::string& peer, const std::string& text);
  void send(const std::string& type, const std::string& peer);

  const Options options_;
  const Hooks hooks_;
  std::map<std::string, Call> calls_;
  std::map<std::string, Ring> ringing_;
  std::set<std::string> placing_;  // offers being made
};

}  // namespace velto::core
