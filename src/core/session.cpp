/*
 * Builds the client's store, key, contact, message, mesh and link services, joins them with
 * callbacks, and takes them down again. Outbound envelopes meet in SendMessage, which notes the
 * presence and hands them to the link; what the link cannot deliver comes back through
 * meshFallback and may go over the mesh. Inbound ones reach the dispatcher through
 * HandleIncomingMessage, from the link or from onMeshSignal. A sign-in runs afterSignIn, which
 * announces presence, starts a missing mesh and hands out mesh cards. p2pMu_ guards the mesh,
 * cardMu_ the card bookkeeping, callMu_ the call service, stateMu_ the names and announced
 * presence.
 */
#include "core/session.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "core/mesh_frame.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "protocol/envelope_types.hpp"
#include "sentinel/sentinel.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"

namespace velto::app {

namespace types = protocol::types;

namespace {
std::string homeDirectory() {
  // getenv returns null when HOME is unset, and a std::string must not be built from null.
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}
}  // namespace

// Only keeps what it is given and creates the executor; the services come from Open and
// wireServices, so a Session is usable only once Open has returned it.
Session::Session(SessionOptions options, SessionLinks links)
    : executor_(std::make_unique<Executor>()),
      options_(std::move(options)),
      links_(std::move(links)) {}

// Builds in order of need: store, key protector, watchdog, services, idle loop. When the database
// does not open, error is filled, null is returned and the half-built session is destroyed, which
// is why shutdown tests link_ and sentinel_ before using them.
std::unique_ptr<Session> Session::Open(SessionOptions options, SessionLinks links,
                                       std::string& error) {
  std::unique_ptr<Session> s(new Session(std::move(options), std::move(links)));
  const SessionOptions& opts = s->options_;

  // The store in ~/.private_velto; only a database that cannot be opened is fatal.
  std::string dir = opts.dataDir.empty() ? homeDirectory() + "/.private_velto" : opts.dataDir;
  // With an error_code the call reports a filesystem error there instead of throwing it; the
  // database open below decides whether the session can go on.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  auto opened = store::Database::Open(dir + "/main.db");
  if (!opened.db) {
    error = opened.error;
    return nullptr;
  }
  s->db_ = std::move(opened.db);
  s->dbPath_ = dir + "/main.db";
  store::CreateSchema(*s->db_);
  keystore::ProtectorOptions protectorOptions = keystore::DefaultProtectorOptions();
  protectorOptions.keyFile = dir + "/wrapping.key";
  s->keyProtector_ = std::make_unique<keystore::PrivateKeyProtector>(protectorOptions);

  // The watchdog; its issue notifier shows "Repairing ...".
  sentinel::SentinelOptions sentinelOptions;
  sentinelOptions.watchPeriod = opts.watchPeriod;
  sentinelOptions.staleAfter = opts.staleAfter;
  // A plain pointer is enough for the callbacks: returning s moves the unique_ptr, not the Session
  // it points to, and shutdown drops both the idle loop and the watchdog before the Session is
  // gone.
  Session* self = s.get();
  s->sentinel_ = std::make_unique<sentinel::Sentinel>(
      [self](const std::string& issue) {
        self->notify("Sentinel System", "Repairing " + issue + "...");
      },
      sentinelOptions);

  // Needs db_ and keyProtector_, which it dereferences, and must come before the idle loop, whose
  // callback goes through SendMessage to link_.
  s->wireServices();

  // The idle presence loop; the application layer touches the presence on user activity.
  s->presence_.touch(PresenceState::Clock::now());
  // A status update carries the presence in Body, while the sign-in announcement carries it in
  // Status; noteOwnPresence reads each from its own field.
  s->idleLoop_ = std::make_unique<IdlePresenceLoop>(
      s->presence_,
      [self](const std::string& presence) {
        protocol::VuruzMessage m;
        m.Type = types::kStatusUpdate;
        m.Sender = self->username();
        m.Body = presence;
        self->SendMessage(std::move(m));
      },
      opts.idlePeriod, opts.idleLimit);
  return s;
}

// shutdown() comes first so that background work has stopped before the services go. The
// dispatcher was built on *keys_ and *contacts_, so it is released before them.
Session::~Session() {
  shutdown();
  link_.reset();
  inbound_.reset();
  contacts_.reset();
  keys_.reset();
}

// Stops the sources of work before what they use: idle loop, link, watchdog, executor, then the
// mesh. stopped_ turns a second call, such as the destructor's after an explicit shutdown, into a
// no-op.
void Session::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  idleLoop_.reset();
  if (link_) link_->Shutdown();
  if (sentinel_) sentinel_->Disarm();
  // Has to sit between the link's Shutdown, which must precede it, and the release of the mesh:
  // the tasks posted by meshFallback hold a plain MeshService pointer.
  executor_->stop();
  // Stopped outside the lock: the mesh's loop may be dispatching an envelope whose handling
  // sends and so takes that lock, and stopping waits for that loop.
  std::unique_ptr<MeshService> mesh;
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    mesh = std::move(mesh_);
  }
  mesh.reset();
  // The heartbeat link reads sentinel_ from dispatching code, which may run on the mesh's loop, so
  // the pointer is cleared only after that loop has stopped.
  sentinel_.reset();
}

// The lambdas capture this and look members up when called, not now. That lets KeyService be given
// a send that ends in link_, which is created further down, as long as nothing sends before this
// method is through.
void Session::wireServices() {
  auto send = [this](protocol::VuruzMessage m) { SendMessage(std::move(m)); };
  auto user = [this] { return username(); };

  KeyService::Links keyLinks{
      send, user,
      [this](const std::string& title, const std::string& text) { notify(title, text); },
      [this](const std::string& peer) { sendMeshCard(peer); }};
  keys_ = std::make_unique<KeyService>(*db_, *keyProtector_, std::move(keyLinks));
  meshBook_ = std::make_unique<MeshContacts>(*db_, [this] { return ownKeys(); });
  MeshGate::Links gateLinks;
  gateLinks.username = user;
  gateLinks.ownKeys = [this] { return ownKeys(); };
  gateLinks.contactKey = [this](const std::string& peer) { return keys_->contactKey(peer); };
  gateLinks.pinnedPeerId = [this](const std::string& peer) {
    return meshBook_->pinnedPeerId(peer);
  };
  gateLinks.nowMs = [this] { return meshNow(); };
  gateLinks.sealedHere = [this](const std::string& nonce) { return keys_->sealedHere(nonce); };
  gateLinks.isContact = [this](const std::string& name) { return isContact(name); };
  meshGate_ = std::make_unique<MeshGate>(std::move(gateLinks));

  ContactsService::Links contactLinks{send, user, links_.notifyOwnStatus};
  contacts_ = std::make_unique<ContactsService>(*db_, presence_, std::move(contactLinks));
  // The subscription is never removed; the Session owns contacts_ and releases it in its
  // destructor, so the captured this outlives it.
  contacts_->contactRemoved.subscribeForever(
      [this](const std::string& contact) { onContactRemoved(contact); });

  messages_ = std::make_unique<MessageService>(*db_, MessageService::Links{user, send});

  ServerLinkOptions linkOptions;
  linkOptions.infra = infra_;
  linkOptions.loopbackEndpoint = options_.loopbackEndpoint;
  linkOptions.secondEndpoint = options_.secondEndpoint;
  linkOptions.handshakeTimeout = options_.handshakeTimeout;
  linkOptions.signInWait = options_.signInWait;
  linkOptions.reconnectAttempts = options_.reconnectAttempts;
  linkOptions.reconnectDelay = options_.reconnectDelay;
  linkOptions.extraCaFile = options_.extraCaFile;
  ApplyEndpointSettings(*db_, linkOptions.infra, linkOptions.secondEndpoint);
  // Copied back before linkOptions is moved into the link below, so infra_ holds the same
  // endpoints the link was given.
  infra_ = linkOptions.infra;
  ServerLink::Links links;
  links.dispatch = [this](protocol::VuruzMessage m, const InboundContext& from) {
    HandleIncomingMessage(std::move(m), from);
  };
  links.rawFrame = [this](const std::string& frame) {
    if (rawFrameTap_) rawFrameTap_(frame);
  };
  links.username = user;
  // Name and password are looked up at each call, so a reconnection uses the user name set at that
  // moment.
  links.storedPassword = [this] { return credentials_.ReadPassword(username()); };
  links.signedIn = [this] { afterSignIn(); };
  links.seal = [this](protocol::VuruzMessage& m) {
    keys_->sealOutgoing(m, [this](const std::string& name) { return isGroup(name); });
  };
  links.fallback = [this](protocol::VuruzMessage m) { meshFallback(m); };
  links.playSound = [this](const std::string& file) { playSound(file); };
  // With no onUiThread callback the answer is false, so every thread counts as a background
  // thread.
  links.onUiThread = [this] { return links_.onUiThread && links_.onUiThread(); };
  links.disarmWatchdog = [this] {
    if (sentinel_) sentinel_->Disarm();
  };
  link_ = std::make_unique<ServerLink>(*executor_, std::move(linkOptions), std::move(links));

  Dispatcher::Links inbound;
  inbound.heartbeat = [this] {
    if (sentinel_) sentinel_->Heartbeat();
  };
  inbound.playSound = [this](const std::string& file) { playSound(file); };
  inbound.notify = [this](const std::string& title, const std::string& text) {
    notify(title, text);
  };
  inbound.postToUi = [this](std::function<void()> fn) { postToUi(std::move(fn)); };
  inbound.username = user;
  inbound.setUsername = [this](const std::string& name) { setUsername(name); };
  inbound.ownStatus = [this] { return presence_.status(); };
  inbound.send = send;
  inbound.endSession = [this] { link_->EndSessionKicked(); };
  // The settings are kept even when no call service exists yet; SetCallService hands them over
  // later. The service is copied under callMu_ and called after the lock is released, so SetTurn
  // may take its time or ask for callService().
  inbound.turn = [this](const protocol::TurnConfig& turn) {
    std::shared_ptr<CallService> calls;
    {
      std::lock_guard<std::mutex> lock(callMu_);
      lastTurn_ = turn;
      calls = calls_;
    }
    if (calls) calls->SetTurn(turn);
  };
  inbound.calls = [this] { return callService(); };
  inbound.closeCallWindow = links_.closeCallWindow;
  inbound.showIncomingCall = links_.showIncomingCall;
  inbound.groupsChanged = links_.groupsChanged;
  inbound.meshCard = [this](const std::string& sender, const std::string& text) {
    onMeshCard(sender, text);
  };
  // The dispatcher takes a reference, so noViews_ stands in when the owner gave no conversation
  // views.
  ConversationViews& views = links_.conversations ? *links_.conversations : noViews_;
  inbound_ =
      std::make_unique<Dispatcher>(*db_, *keys_, *contacts_, views, *messages_, std::move(inbound));
}

void Session::playSound(const std::string& file) {
  if (links_.playSound) links_.playSound(file);
}

void Session::notify(const std::string& title, const std::string& body) {
  if (links_.notify) links_.notify(title, body);
}

// With no postToUi callback the function is dropped, not run on the calling thread.
void Session::postToUi(std::function<void()> fn) {
  if (links_.postToUi) links_.postToUi(std::move(fn));
}

void Session::runInBackground(std::function<void()> fn) {
  executor_->post(std::move(fn));
}

// Decides who takes part in the card exchange: sendMeshCard and onMeshCard both do nothing for a
// name that is not among the friends.
bool Session::isContact(const std::string& name) const {
  for (const FriendInfo& f : contacts_->friends())
    if (f.Username == name) return true;
  return false;
}

// A group is recognised by its stored name, so one stored with an empty name does not count as a
// group.
bool Session::isGroup(const std::string& name) {
  return !store::QueryGroupName(*db_, name).empty();
}

// The presence note and the tap come first because the envelope is moved away on the last line.
// The tap sees the fields as the caller wrote them, before the link seals them.
void Session::SendMessage(protocol::VuruzMessage m) {
  noteOwnPresence(m);
  if (outboundTap_) outboundTap_(m);
  link_->SendMessage(std::move(m));
}

void Session::HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from) {
  inbound_->HandleIncomingMessage(std::move(m), from);
}

void Session::handleSearch(const std::string& text) {
  if (text.empty()) return;
  Logf("[Directory] Searching for: %s", text.c_str());
  protocol::VuruzMessage m;
  m.Type = types::kSearch;
  m.Sender = username();
  m.Body = text;
  SendMessage(std::move(m));
}

void Session::setRawFrameTap(std::function<void(const std::string&)> tap) {
  rawFrameTap_ = std::move(tap);
}

void Session::setOutboundTap(std::function<void(const protocol::VuruzMessage&)> tap) {
  outboundTap_ = std::move(tap);
}

// Runs as the link's signedIn callback, on first sign-ins and reconnections alike, before
// ConnectToServer returns.
void Session::afterSignIn() {
  // Before anything goes out on the new connection.
  messages_->SessionStarted();
  const std::string user = username();
  auto keys = ownKeys();
  // Without own keys nothing below happens: no presence, no mesh, no cards, and neither
  // reconnection nor the watchdog is switched on.
  if (!keys) return;

  // Recipient stays empty, which is how noteOwnPresence tells this announcement from a key reply
  // to one contact.
  protocol::VuruzMessage presence;
  presence.Type = types::kPresence;
  presence.Sender = user;
  presence.Status = "Online";
  presence.PublicKey.assign(keys->Public.begin(), keys->Public.end());
  presence.KeyFingerprint = e2ee::Fingerprint(keys->Public);
  SendMessage(std::move(presence));

  // The mesh starts once; its first announcement may take long, so no lock is held meanwhile
  // (the fallback only finds no mesh yet).
  bool startMesh = false;
  MeshFactory factory;
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    // meshStarting_ covers the time the factory runs without the lock. A second sign-in arriving
    // then finds mesh_ still null but meshStarting_ true, so it does not create a second mesh.
    startMesh = !mesh_ && !meshStarting_;
    if (startMesh) meshStarting_ = true;
    factory = createMesh_;
  }
  if (startMesh) {
    // This text survives only when no factory is set; otherwise it is cleared and the factory
    // fills in its own reason.
    std::string error = "no mesh transport in this build";
    std::unique_ptr<MeshService> mesh;
    if (factory) {
      error.clear();
      MeshSettings settings;
      settings.dhtServer = store::ReadSetting(*db_, store::setting::kMeshDhtServer) == "1";
      settings.legacySignal = store::ReadSetting(*db_, store::setting::kMeshLegacySignal) == "1";
      mesh = factory(
          user, settings, [this](const MeshInbound& in) { return onMeshSignal(in); }, error);
    }
    if (!mesh) Logf("[P2P] Failed to start DHT manager: %s", error.c_str());
    // The flag is cleared after a failure too, so the next sign-in tries to start the mesh again.
    std::lock_guard<std::mutex> lock(p2pMu_);
    if (mesh) mesh_ = std::move(mesh);
    meshStarting_ = false;
  }
  // Every sign-in hands the own card to each contact again, so cards are never queued.
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    cardsSent_.clear();
    cardsAnswered_.clear();
  }
  // Forced, because a mesh created just above has been given no names yet, while rendezvousDay_
  // may already hold today from an earlier sign-in.
  refreshRendezvous(true);
  sendMeshCards();

  link_->enableReconnection();
  // The watchdog gets a way to read the password and a way to sign in again. ConnectToServer
  // reports success as an empty string, the watchdog expects nullopt, so the lambda translates.
  sentinel_->Watch([this] { return credentials_.ReadPassword(username()); },
                   [this](const std::string& password) -> std::optional<std::string> {
                     std::string error = ConnectToServer(password);
                     if (error.empty()) return std::nullopt;
                     return error;
                   });
}

// Takes an envelope the link could not deliver and ends in exactly one of NotSent or
// MeshDelivered, unless the executor stops before the task runs. The sending is posted because it
// waits for the peer's reply; the task copies m, since the reference is gone by then.
void Session::meshFallback(const protocol::VuruzMessage& m) {
  // Only what one client sends another goes over the mesh; the rest is the server's. A chat
  // message that goes nowhere is its own row's "not sent".
  if (!IsMeshType(m.Type) || m.Recipient.empty()) return messages_->NotSent(m);
  std::lock_guard<std::mutex> lock(p2pMu_);
  if (!mesh_) return messages_->NotSent(m);
  MeshService* mesh = mesh_.get();  // kept until the executor has stopped
  runInBackground([this, mesh, m] {
    std::string error = sendOverMesh(*mesh, m);
    if (!error.empty()) {
      Logf("[P2P] DHT fallback failed: %s", error.c_str());
      messages_->NotSent(m);
    } else {
      Logf("[P2P] Mesh delivery acknowledged by %s", m.Recipient.c_str());
      messages_->MeshDelivered(m);
    }
  });
}

// Returns an empty string once the recipient has acknowledged, otherwise the reason. It needs both
// keys, a pinned node id and a rendezvous name; the last two come from a card the contact sent
// earlier, so a contact without one cannot be reached this way.
std::string Session::sendOverMesh(MeshService& mesh, const protocol::VuruzMessage& m) {
  const std::string me = username();
  auto own = ownKeys();
  auto key = keys_->contactKey(m.Recipient);
  if (!own || !key) return "no key for " + m.Recipient;
  const std::string peerId = meshBook_->pinnedPeerId(m.Recipient);
  const std::int64_t now = meshNow();
  const std::string rendezvous = meshBook_->rendezvousOf(m.Recipient, now);
  if (peerId.empty() || rendezvous.empty()) return "no mesh card from " + m.Recipient;
  // The link sealed the fields for the server; the frame seals them again with their header.
  protocol::VuruzMessage plain;
  // Only the type, the two names and the three content fields are copied; nothing else in m
  // reaches the frame.
  plain.Type = m.Type;
  plain.Sender = me;
  plain.Recipient = m.Recipient;
  for (auto [from, to] : {std::pair{&m.Body, &plain.Body}, std::pair{&m.SDP, &plain.SDP},
                          std::pair{&m.Candidate, &plain.Candidate}}) {
    *to = e2ee::IsSealedText(*from) ? e2ee::OpenSealedText(*from, *key, own->Private) : *from;
    // An empty result from a field that had content means it did not open. A field empty from the
    // start is fine: a chat message with only a Body passes with SDP and Candidate empty.
    if (to->empty() && !from->empty()) return "a field does not open for " + m.Recipient;
  }
  // The same id goes into the frame and into the check of the reply, which ties the
  // acknowledgement to this envelope.
  const MeshId id = MeshIdFor(m);
  const std::string frame = SealMeshFrame(plain, id, now, *key, own->Private);
  if (frame.empty()) return "too large for the mesh";
  std::string reply;
  std::string error = mesh.SendSignal(m.Recipient, peerId, rendezvous, frame, reply);
  if (!error.empty()) return error;
  // A SendSignal without error is not yet a delivery: the reply must also pass as the recipient's
  // acknowledgement of this id, or the message is reported as not sent.
  if (!IsMeshAck(reply, m.Recipient, me, id, *key, own->Private))
    return "no sealed acknowledgement from " + m.Recipient;
  return {};
}

// Wall-clock milliseconds, not a steady clock: the value goes into frames and cards and selects
// the mesh day, so changing the system time shifts all of them.
std::int64_t Session::meshNow() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Session::renewRendezvousIfNewDay() {
  runInBackground([this] { refreshRendezvous(false); });
}

// The day is recorded under cardMu_ before the work, so of two unforced calls on a new day only
// the first goes on. cardMu_ is released before p2pMu_ is taken; the two are never held together
// here.
void Session::refreshRendezvous(bool force) {
  const std::int64_t now = meshNow();
  const std::int64_t day = MeshDay(now);
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    if (!force && day == rendezvousDay_) return;
    rendezvousDay_ = day;
  }
  std::vector<std::string> names = meshBook_->ownRendezvous(now);
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(p2pMu_);
  if (mesh_) mesh_->SetRendezvous(std::move(names));
}

// Sends the own card to a contact at most once until cardsSent_ is cleared or the name erased. The
// checks come before the name is marked, so a contact whose key is still missing stays unmarked
// and a later call can succeed.
void Session::sendMeshCard(const std::string& contact) {
  std::string peerId;
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    if (mesh_) peerId = mesh_->PeerId();
  }
  const std::string me = username();
  auto own = ownKeys();
  auto key = keys_->peerKey(contact);
  if (peerId.empty() || me.empty() || !own || !key) return;
  if (!isContact(contact)) return;
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    // insert().second is false when the name is already there, so check and mark are one step and
    // two threads cannot both send.
    if (!cardsSent_.insert(contact).second) return;
  }
  auto sealed =
      e2ee::SealText(meshBook_->cardFor(me, contact, peerId, meshNow()), *key, own->Private);
  if (!sealed.error.empty() || sealed.text.empty()) {
    // Nothing was sent, so the mark is taken back; otherwise the contact would be skipped until
    // the next clearing.
    std::lock_guard<std::mutex> lock(cardMu_);
    cardsSent_.erase(contact);
    return;
  }
  protocol::VuruzMessage card;
  card.Type = types::kMeshCard;
  card.Sender = me;
  card.Recipient = contact;
  card.Body = sealed.text;
  SendMessage(std::move(card));
}

void Session::sendMeshCards() {
  for (const FriendInfo& f : contacts_->friends()) sendMeshCard(f.Username);
}

// The secret is rotated before the names and cards are made, so both are built from the new one.
void Session::onContactRemoved(const std::string& contact) {
  // The contact knows the secret: a new one, handed to everyone else.
  meshBook_->forget(contact);
  meshBook_->rotate();
  Logf("[P2P] Rendezvous secret renewed: %s is no longer a contact", contact.c_str());
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    // Without this, contacts who already got a card in this sign-in would be skipped by
    // sendMeshCard and keep the old secret.
    cardsSent_.clear();
  }
  // Forced: the secret changed within the day, and the day check alone would leave the old names
  // in place.
  refreshRendezvous(true);
  sendMeshCards();
}

void Session::onMeshCard(const std::string& sender, const std::string& text) {
  if (!isContact(sender)) return;
  const auto outcome = meshBook_->acceptCard(sender, username(), text);
  if (outcome == MeshContacts::CardOutcome::kInvalid) return;
  if (outcome == MeshContacts::CardOutcome::kStored)
    Logf("[P2P] Mesh card from %s (node %s)", sender.c_str(),
         meshBook_->pinnedPeerId(sender).c_str());
  // Ours may have reached them before they had our key, and so been dropped: the first card
  // from them in this sign-in is answered with ours once more.
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    // This keeps two clients from answering each other without end. The first card from a contact
    // inserts the name and is answered; a second one finds it there and returns, until the next
    // sign-in clears the set.
    if (!cardsAnswered_.insert(sender).second) return;
    cardsSent_.erase(sender);
  }
  sendMeshCard(sender);
}

// The mesh's entry into the dispatcher; the returned string is the reply to the peer. The gate
// either passes a message on or gives only a reply. The context marks the envelope as from the
// mesh with its fields already open, and has no sign-in channel.
std::string Session::onMeshSignal(const MeshInbound& in) {
  MeshGate::Verdict verdict = meshGate_->check(in);
  if (!verdict.message) return verdict.reply;  // a message taken before is acknowledged again
  // Sends made while handling the envelope are queued for the executor, so the mesh's loop does
  // not wait for a write to the server.
  ServerLink::DispatchingScope dispatching;
  // Dispatched before the acknowledgement leaves: an acknowledged message is stored.
  HandleIncomingMessage(std::move(*verdict.message), InboundContext{nullptr, true, true});
  return verdict.reply;
}

void Session::setMeshFactory(MeshFactory factory) {
  std::lock_guard<std::mutex> lock(p2pMu_);
  createMesh_ = std::move(factory);
}

void Session::setMeshPeerId(std::function<std::string()> peerId) {
  std::lock_guard<std::mutex> lock(stateMu_);
  meshPeerId_ = std::move(peerId);
}

// The callback is copied and run outside stateMu_, so it may itself call username(), which takes
// that same non-recursive lock.
std::string Session::meshPeerId() const {
  std::function<std::string()> peerId;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    peerId = meshPeerId_;
  }
  return peerId ? peerId() : std::string();
}

std::string Session::announcedPresence() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return announced_;
}

void Session::noteOwnPresence(const protocol::VuruzMessage& m) {
  // Every announcement goes out here, whoever makes it; a key reply to one contact is none.
  std::string presence;
  if (m.Type == types::kStatusUpdate) {
    presence = m.Body;
  } else if (m.Type == types::kPresence && m.Recipient.empty()) {
    presence = m.Status;
  }
  if (presence.empty()) return;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // A repeat is no change: when a reconnection announces "Online" and announced_ is already
    // "Online", subscribers are not told again.
    if (announced_ == presence) return;
    announced_ = presence;
  }
  // Notified after the lock is released, so a subscriber can call announcedPresence() without
  // deadlock.
  ownPresenceChanged_.notify();
}

// Works whichever comes first, service or TURN settings. Both are exchanged under callMu_, so
// settings arriving at the same moment are either read here or passed on by the turn link, which
// then sees the new service. A null service just clears the current one.
void Session::SetCallService(std::shared_ptr<CallService> service) {
  std::optional<protocol::TurnConfig> turn;
  {
    std::lock_guard<std::mutex> lock(callMu_);
    calls_ = service;
    turn = lastTurn_;
  }
  if (service && turn) service->SetTurn(*turn);
}

std::shared_ptr<CallService> Session::callService() const {
  std::lock_guard<std::mutex> lock(callMu_);
  return calls_;
}

// The callbacks hold a plain this, so they must not be called once the Session is gone, even if
// the call service itself lives on through its shared_ptr.
CallLinks Session::callLinks() {
  CallLinks links;
  links.send = [this](protocol::VuruzMessage m) { SendMessage(std::move(m)); };
  links.username = [this] { return username(); };
  links.playSound = [this](const std::string& file) { playSound(file); };
  return links;
}

// Returns a copy, because the dispatcher may change the name through setUsername as soon as the
// lock is released.
std::string Session::username() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return username_;
}

void Session::setUsername(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMu_);
  username_ = name;
}

}  // namespace velto::app
