#include "app/velto_app.hpp"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "app/activity_monitor.hpp"
#include "app/mesh_frame.hpp"
#include "app/on_ui.hpp"
#include "common/log.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "media/audio/sound_cues.hpp"
#include "protocol/envelope_types.hpp"
#include "sentinel/sentinel.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "ui/sprites/aero_slicer.hpp"
#include "ui/theme/application_icon.hpp"

namespace velto::app {

namespace types = protocol::types;

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

QApplication* ensureApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
  // QApplication keeps references to these for its whole life.
  static int argc = 1;
  static char name[] = "velto";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

}  // namespace

VeltoApp::VeltoApp(AppOptions options)
    : options_(std::move(options)),
      executor_(std::make_unique<Executor>()),
      writes_(std::make_unique<SerialTasks>(*executor_)) {}

VeltoApp::~VeltoApp() {
  // Everything that calls back into this object stops first, in the order it could call: the
  // idle loop sends, the link dispatches, the executor runs sends and sign-ins, the mesh
  // dispatches, the watchdog repairs.
  idleLoop_.reset();
  if (Link) Link->Shutdown();
  if (Sentinel) Sentinel->Disarm();
  executor_->stop();
  // The writes the windows asked for and the pool had not reached yet, here and in order.
  writes_->runLeft();
  // Stopped outside the lock: the mesh's loop may be dispatching an envelope whose handling
  // sends and so takes that lock, and stopping waits for that loop.
  std::unique_ptr<MeshService> mesh;
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    mesh = std::move(P2P);
  }
  mesh.reset();
  Sentinel.reset();
  // The application may outlive this object (tests make several): its filter must not.
  if (activityMonitor_ != nullptr) {
    if (App != nullptr) App->removeEventFilter(activityMonitor_);
    delete activityMonitor_;
  }
  // Posts still queued for this object are dropped with their receiver.
  uiContext_.reset();
  Link.reset();
  Inbound.reset();
  Conversations.reset();
  Contacts.reset();
  Keys.reset();
}

namespace {
constexpr std::chrono::milliseconds kTrayDelay{250};
// How often the rendezvous names are checked for a new day.
constexpr std::chrono::minutes kRendezvousCheck{10};
}  // namespace

std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options) {
  auto app = std::make_unique<VeltoApp>(std::move(options));
  const AppOptions& opts = app->options();

  // The GUI application, with the icon file when there is one (else the built-in icon stays).
  app->App = ensureApplication();
  app->uiContext_ = std::make_unique<QObject>();
  app->Notifier.setExecutor(app->executor());
  if (QFile::exists("assets/Icon.png")) {
    QPixmap icon("assets/Icon.png");
    if (!icon.isNull()) app->App->setWindowIcon(QIcon(icon));
  }
  // Otherwise the small pictures drawn for window and tray sizes, before the tray takes one.
  if (app->App->windowIcon().isNull())
    app->App->setWindowIcon(ui::ApplicationIcon(QStringLiteral(":/Icon-512.png")));

  // The store in ~/.private_velto; only a database that cannot be opened is fatal.
  std::string dir = opts.dataDir.empty() ? homeDirectory() + "/.private_velto" : opts.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  auto opened = store::Database::Open(dir + "/main.db");
  if (!opened.db) {
    Logf("%s", opened.error.c_str());
    return nullptr;
  }
  app->DB = std::move(opened.db);
  store::CreateSchema(*app->DB);
  auto reader = store::Database::OpenReadOnly(dir + "/main.db");
  if (!reader.db) {
    Logf("%s", reader.error.c_str());
    return nullptr;
  }
  app->ReadDB = std::move(reader.db);
  keystore::ProtectorOptions protectorOptions = keystore::DefaultProtectorOptions();
  protectorOptions.keyFile = dir + "/wrapping.key";
  app->KeyProtector = std::make_unique<keystore::PrivateKeyProtector>(protectorOptions);

  // The watchdog; its issue notifier shows "Repairing ...".
  sentinel::SentinelOptions sentinelOptions;
  sentinelOptions.watchPeriod = opts.watchPeriod;
  sentinelOptions.staleAfter = opts.staleAfter;
  VeltoApp* self = app.get();
  app->Sentinel = std::make_unique<sentinel::Sentinel>(
      [self](const std::string& issue) { self->notifyIssue(issue); }, sentinelOptions);

  // The sprite sheet; everything that draws from it copes without one.
  auto sheet = ui::NewAeroSlicer("assets/ui_master_spritesheet.png");
  if (sheet.slicer) {
    app->Slicer = sheet.slicer;
  } else {
    Logf("Failed to load spritesheet: %s", sheet.error.toStdString().c_str());
  }

  // The shared sound output; a missing sound server only silences the cues.
  app->Sounds = std::make_unique<audio::SoundCues>();
  app->Sounds->OpenOutput();

  app->wireServices();

  // Activity tracking and the idle presence loop.
  app->Presence.touch(PresenceState::Clock::now());
  app->activityMonitor_ = new ActivityMonitor(app->Presence, app->App);
  app->App->installEventFilter(app->activityMonitor_);
  app->idleLoop_ = std::make_unique<IdlePresenceLoop>(
      app->Presence,
      [self](const std::string& presence) {
        protocol::VuruzMessage m;
        m.Type = types::kStatusUpdate;
        m.Sender = self->username();
        m.Body = presence;
        self->SendMessage(std::move(m));
      },
      opts.idlePeriod, opts.idleLimit);

  auto* dayCheck = new QTimer(app->uiContext_.get());
  QObject::connect(dayCheck, &QTimer::timeout,
                   [self] { self->runInBackground([self] { self->refreshRendezvous(false); }); });
  dayCheck->start(kRendezvousCheck);

  // The tray looks its icon up in the icon themes, which takes a while: it comes a moment
  // after the first window is on the screen rather than in the way of it.
  if (opts.withTray) {
    QTimer::singleShot(kTrayDelay, app->uiContext_.get(),
                       [self = app.get()] { self->setupTray(); });
  }
  return app;
}

void VeltoApp::wireServices() {
  auto send = [this](protocol::VuruzMessage m) { SendMessage(std::move(m)); };
  auto user = [this] { return username(); };

  KeyService::Links keyLinks{
      send, user,
      [this](const std::string& title, const std::string& text) { notify(title, text); },
      [this](const std::string& peer) { sendMeshCard(peer); }};
  Keys = std::make_unique<KeyService>(*DB, *KeyProtector, std::move(keyLinks));
  MeshBook = std::make_unique<MeshContacts>(*DB, [this] { return ownKeys(); });
  MeshGate::Links gateLinks;
  gateLinks.username = user;
  gateLinks.ownKeys = [this] { return ownKeys(); };
  gateLinks.contactKey = [this](const std::string& peer) { return Keys->contactKey(peer); };
  gateLinks.pinnedPeerId = [this](const std::string& peer) { return MeshBook->pinnedPeerId(peer); };
  gateLinks.nowMs = [this] { return meshNow(); };
  gateLinks.sealedHere = [this](const std::string& nonce) { return Keys->sealedHere(nonce); };
  gateLinks.isContact = [this](const std::string& name) { return isContact(name); };
  meshGate_ = std::make_unique<MeshGate>(std::move(gateLinks));

  ContactsService::Links contactLinks{send, user, {}};
  contactLinks.notifyOwnStatus = [this](const std::string& title, const std::string& text) {
    if (tray_ != nullptr) notify(title, text);
  };
  Contacts = std::make_unique<ContactsService>(*DB, Presence, std::move(contactLinks));
  Contacts->listReloaded.subscribeForever([this] {
    onUiNow([this] {
      Shell.refreshContactList();
      Shell.refreshSidebar();
    });
  });
  Contacts->entryChanged.subscribeForever([this](const std::string& user) {
    // The own presence is shown outside the rows (the home view's status).
    if (user.empty()) return onUiNow([this] { Shell.refreshSidebar(); });
    Events.post(ContactChanged{user});
  });
  Contacts->discoveredChanged.subscribeForever(
      [this] { onUiNow([this] { Shell.refreshSearchResult(); }); });
  Contacts->contactRemoved.subscribeForever(
      [this](const std::string& contact) { onContactRemoved(contact); });
  Contacts->requestsWaiting.subscribeForever(
      [this] { postToUi([this] { offerFriendRequests(); }); });
  Shell.mainWindowShown.subscribeForever([this] { offerFriendRequests(); });

  Conversations = std::make_unique<ConversationService>(options_.typingIndicatorTime);
  Conversations->unreadChanged.subscribeForever(
      [this](const std::string& chat) { Events.post(UnreadChanged{chat}); });

  Messages = std::make_unique<MessageService>(*DB, MessageService::Links{user, send});
  // Both through the one queue, so a row's bubble always comes before its state changes.
  Messages->messageAdded.subscribeForever([this](const MessageAdded& e) { Events.post(e); });
  Messages->deliveryChanged.subscribeForever([this](const DeliveryChanged& e) { Events.post(e); });
  // First of the subscribers: the conversations show the rows (the sidebar follows after).
  Events.delivered.subscribeForever([this](const UiEventBatch& batch) {
    const std::string me = username();
    for (const UiEvent& event : batch) {
      if (const auto* added = std::get_if<MessageAdded>(&event)) {
        if (auto notice = Conversations->onMessageAdded(*added, me))
          notify(notice->title, notice->text);
      } else if (const auto* state = std::get_if<DeliveryChanged>(&event)) {
        Conversations->showDelivery(state->chat, state->row, int(state->state));
      }
    }
  });

  ServerLinkOptions linkOptions;
  linkOptions.infra = Infra;
  linkOptions.loopbackEndpoint = options_.loopbackEndpoint;
  linkOptions.secondEndpoint = options_.secondEndpoint;
  linkOptions.handshakeTimeout = options_.handshakeTimeout;
  linkOptions.signInWait = options_.signInWait;
  linkOptions.reconnectAttempts = options_.reconnectAttempts;
  linkOptions.reconnectDelay = options_.reconnectDelay;
  linkOptions.extraCaFile = options_.extraCaFile;
  ApplyEndpointSettings(*DB, linkOptions.infra, linkOptions.secondEndpoint);
  Infra = linkOptions.infra;
  ServerLink::Links links;
  links.dispatch = [this](protocol::VuruzMessage m, const InboundContext& from) {
    HandleIncomingMessage(std::move(m), from);
  };
  links.rawFrame = [this](const std::string& frame) {
    if (OnRawFrame) OnRawFrame(frame);
  };
  links.username = user;
  links.storedPassword = [this] { return Credentials.ReadPassword(username()); };
  links.signedIn = [this] { afterSignIn(); };
  links.seal = [this](protocol::VuruzMessage& m) {
    Keys->sealOutgoing(m, [this](const std::string& name) { return isGroup(name); });
  };
  links.fallback = [this](protocol::VuruzMessage m) { meshFallback(m); };
  links.playSound = [this](const std::string& file) { PlaySound(file); };
  links.onUiThread = [] { return onUiThread(); };
  links.disarmWatchdog = [this] {
    if (Sentinel) Sentinel->Disarm();
  };
  Link = std::make_unique<ServerLink>(*executor_, std::move(linkOptions), std::move(links));

  Dispatcher::Links inbound;
  inbound.heartbeat = [this] {
    if (Sentinel) Sentinel->Heartbeat();
  };
  inbound.playSound = [this](const std::string& file) { PlaySound(file); };
  inbound.notify = [this](const std::string& title, const std::string& text) {
    notify(title, text);
  };
  inbound.postToUi = [this](std::function<void()> fn) { postToUi(std::move(fn)); };
  inbound.username = user;
  inbound.setUsername = [this](const std::string& name) { setUsername(name); };
  inbound.ownStatus = [this] { return Presence.status(); };
  inbound.send = send;
  inbound.endSession = [this] { Link->EndSessionKicked(); };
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
  inbound.closeCallWindow = [this](const std::string& peer) {
    auto it = CallWindows.find(peer);
    if (it == CallWindows.end()) return false;
    QPointer<QWidget> window = it->second;
    CallWindows.erase(it);
    if (window) window->close();
    return true;
  };
  inbound.showIncomingCall = [this](const std::string& peer, const std::string& sdp) {
    if (Shell.showIncomingCallDialog) Shell.showIncomingCallDialog(peer, sdp);
  };
  inbound.groupsChanged = [this] { Shell.refreshSidebar(); };
  inbound.meshCard = [this](const std::string& sender, const std::string& text) {
    onMeshCard(sender, text);
  };
  Inbound = std::make_unique<Dispatcher>(*DB, *Keys, *Contacts, *Conversations, *Messages,
                                         std::move(inbound));
}

bool VeltoApp::isContact(const std::string& name) const {
  for (const FriendInfo& f : Contacts->friends())
    if (f.Username == name) return true;
  return false;
}

bool VeltoApp::isGroup(const std::string& name) {
  return !store::QueryGroupName(*DB, name).empty();
}

void VeltoApp::afterSignIn() {
  const std::string user = username();
  auto keys = ownKeys();
  if (!keys) return;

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
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    startMesh = !P2P && !meshStarting_;
    if (startMesh) meshStarting_ = true;
  }
  if (startMesh) {
    std::string error = "no mesh transport in this build";
    std::unique_ptr<MeshService> mesh;
    if (CreateMesh) {
      error.clear();
      MeshSettings settings;
      settings.dhtServer = store::ReadSetting(*DB, store::setting::kMeshDhtServer) == "1";
      settings.legacySignal = store::ReadSetting(*DB, store::setting::kMeshLegacySignal) == "1";
      mesh = CreateMesh(
          user, settings, [this](const MeshInbound& in) { return onMeshSignal(in); }, error);
    }
    if (!mesh) Logf("[P2P] Failed to start DHT manager: %s", error.c_str());
    std::lock_guard<std::mutex> lock(p2pMu_);
    if (mesh) P2P = std::move(mesh);
    meshStarting_ = false;
  }
  // Every sign-in hands the own card to each contact again, so cards are never queued.
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    cardsSent_.clear();
    cardsAnswered_.clear();
  }
  refreshRendezvous(true);
  sendMeshCards();

  Link->enableReconnection();
  Sentinel->Watch([this] { return Credentials.ReadPassword(username()); },
                  [this](const std::string& password) -> std::optional<std::string> {
                    std::string error = ConnectToServer(password);
                    if (error.empty()) return std::nullopt;
                    return error;
                  });
}

void VeltoApp::meshFallback(const protocol::VuruzMessage& m) {
  // Only what one client sends another goes over the mesh; the rest is the server's. A chat
  // message that goes nowhere is its own row's "not sent".
  if (!IsMeshType(m.Type) || m.Recipient.empty()) return Messages->NotSent(m);
  std::lock_guard<std::mutex> lock(p2pMu_);
  if (!P2P) return Messages->NotSent(m);
  MeshService* mesh = P2P.get();  // kept until the executor has stopped
  runInBackground([this, mesh, m] {
    std::string error = sendOverMesh(*mesh, m);
    if (!error.empty()) {
      Logf("[P2P] DHT fallback failed: %s", error.c_str());
      Messages->NotSent(m);
    } else {
      Logf("[P2P] Mesh delivery acknowledged by %s", m.Recipient.c_str());
      Messages->MeshDelivered(m);
    }
  });
}

std::string VeltoApp::sendOverMesh(MeshService& mesh, const protocol::VuruzMessage& m) {
  const std::string me = username();
  auto own = ownKeys();
  auto key = Keys->contactKey(m.Recipient);
  if (!own || !key) return "no key for " + m.Recipient;
  const std::string peerId = MeshBook->pinnedPeerId(m.Recipient);
  const std::int64_t now = meshNow();
  const std::string rendezvous = MeshBook->rendezvousOf(m.Recipient, now);
  if (peerId.empty() || rendezvous.empty()) return "no mesh card from " + m.Recipient;
  // The link sealed the fields for the server; the frame seals them again with their header.
  protocol::VuruzMessage plain;
  plain.Type = m.Type;
  plain.Sender = me;
  plain.Recipient = m.Recipient;
  for (auto [from, to] : {std::pair{&m.Body, &plain.Body}, std::pair{&m.SDP, &plain.SDP},
                          std::pair{&m.Candidate, &plain.Candidate}}) {
    *to = e2ee::IsSealedText(*from) ? e2ee::OpenSealedText(*from, *key, own->Private) : *from;
    if (to->empty() && !from->empty()) return "a field does not open for " + m.Recipient;
  }
  const MeshId id = MeshIdFor(m);
  const std::string frame = SealMeshFrame(plain, id, now, *key, own->Private);
  if (frame.empty()) return "too large for the mesh";
  std::string reply;
  std::string error = mesh.SendSignal(m.Recipient, peerId, rendezvous, frame, reply);
  if (!error.empty()) return error;
  if (!IsMeshAck(reply, m.Recipient, me, id, *key, own->Private))
    return "no sealed acknowledgement from " + m.Recipient;
  return {};
}

std::int64_t VeltoApp::meshNow() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void VeltoApp::refreshRendezvous(bool force) {
  const std::int64_t now = meshNow();
  const std::int64_t day = MeshDay(now);
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    if (!force && day == rendezvousDay_) return;
    rendezvousDay_ = day;
  }
  std::vector<std::string> names = MeshBook->ownRendezvous(now);
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(p2pMu_);
  if (P2P) P2P->SetRendezvous(std::move(names));
}

void VeltoApp::sendMeshCard(const std::string& contact) {
  std::string peerId;
  {
    std::lock_guard<std::mutex> lock(p2pMu_);
    if (P2P) peerId = P2P->PeerId();
  }
  const std::string me = username();
  auto own = ownKeys();
  auto key = Keys->peerKey(contact);
  if (peerId.empty() || me.empty() || !own || !key) return;
  if (!isContact(contact)) return;
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    if (!cardsSent_.insert(contact).second) return;
  }
  auto sealed =
      e2ee::SealText(MeshBook->cardFor(me, contact, peerId, meshNow()), *key, own->Private);
  if (!sealed.error.empty() || sealed.text.empty()) {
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

void VeltoApp::sendMeshCards() {
  for (const FriendInfo& f : Contacts->friends()) sendMeshCard(f.Username);
}

void VeltoApp::onContactRemoved(const std::string& contact) {
  // The contact knows the secret: a new one, handed to everyone else.
  MeshBook->forget(contact);
  MeshBook->rotate();
  Logf("[P2P] Rendezvous secret renewed: %s is no longer a contact", contact.c_str());
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    cardsSent_.clear();
  }
  refreshRendezvous(true);
  sendMeshCards();
}

void VeltoApp::onMeshCard(const std::string& sender, const std::string& text) {
  if (!isContact(sender)) return;
  const auto outcome = MeshBook->acceptCard(sender, username(), text);
  if (outcome == MeshContacts::CardOutcome::kInvalid) return;
  if (outcome == MeshContacts::CardOutcome::kStored)
    Logf("[P2P] Mesh card from %s (node %s)", sender.c_str(),
         MeshBook->pinnedPeerId(sender).c_str());
  // Ours may have reached them before they had our key, and so been dropped: the first card
  // from them in this sign-in is answered with ours once more.
  {
    std::lock_guard<std::mutex> lock(cardMu_);
    if (!cardsAnswered_.insert(sender).second) return;
    cardsSent_.erase(sender);
  }
  sendMeshCard(sender);
}

std::string VeltoApp::announcedPresence() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return announced_;
}

void VeltoApp::noteOwnPresence(const protocol::VuruzMessage& m) {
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
    if (announced_ == presence) return;
    announced_ = presence;
  }
  postToUi([this] { Shell.ownPresenceChanged(); });
}

std::string VeltoApp::onMeshSignal(const MeshInbound& in) {
  MeshGate::Verdict verdict = meshGate_->check(in);
  if (!verdict.message) return verdict.reply;  // a message taken before is acknowledged again
  ServerLink::DispatchingScope dispatching;
  // Dispatched before the acknowledgement leaves: an acknowledged message is stored.
  HandleIncomingMessage(std::move(*verdict.message), InboundContext{nullptr, true, true});
  return verdict.reply;
}

void VeltoApp::handleSearch(const std::string& text) {
  if (text.empty()) return;
  Logf("[Directory] Searching for: %s", text.c_str());
  protocol::VuruzMessage m;
  m.Type = types::kSearch;
  m.Sender = username();
  m.Body = text;
  SendMessage(std::move(m));
}

void VeltoApp::runInBackground(std::function<void()> fn) {
  executor_->post(std::move(fn));
}

void VeltoApp::writeInBackground(std::function<void()> fn) {
  writes_->post(std::move(fn));
}

void VeltoApp::postToUi(std::function<void()> fn) {
  onUi(uiContext_.get(), std::move(fn));
}

void VeltoApp::onUiNow(std::function<void()> fn) {
  if (onUiThread()) {
    fn();
  } else {
    postToUi(std::move(fn));
  }
}

void VeltoApp::offerFriendRequests() {
  if (MainWindow == nullptr) return;
  for (const std::string& name : Contacts->takeUnoffered())
    if (Shell.showFriendRequestDialog) Shell.showFriendRequestDialog(name);
}

void ApplyStoredSettings(VeltoApp& app) {
  std::string avatar = store::ReadSetting(*app.DB, store::setting::kAvatar);
  if (!avatar.empty()) app.AvatarPath = avatar;
  if (store::ReadSetting(*app.DB, store::setting::kNotifySounds) == "0")
    app.Sounds->SoundEnabled = false;
  if (store::ReadSetting(*app.DB, store::setting::kCompactMode) == "1") app.CompactMode = true;
}

void VeltoApp::updateStatus(const std::string& presence) {
  Contacts->updateStatus(presence);
}

void VeltoApp::setupTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayMenu_ = new QMenu();
  trayMenu_->setTitle("Velto");
  for (const char* presence : {"Online", "Away", "Do Not Disturb", "Invisible"}) {
    std::string text = presence;
    trayMenu_->addAction(presence, [this, text] { updateStatus(text); });
  }
  trayMenu_->addSeparator();
  trayMenu_->addAction("Open Velto", [this] {
    QWidget* target = MainWindow;
    if (target == nullptr && Shell.openSignIn) {
      Shell.openSignIn();
      return;
    }
    if (target != nullptr) {
      target->show();
      target->raise();
      target->activateWindow();
    }
  });
  trayMenu_->addAction("Quit", [] { QCoreApplication::quit(); });
  tray_ = new QSystemTrayIcon(App);
  // The style's stand-in is drawn only when there is no window icon to use instead.
  const QIcon fallback = !App->windowIcon().isNull()
                             ? App->windowIcon()
                             : App->style()->standardIcon(QStyle::SP_DirHomeIcon);
  QIcon icon = QIcon::fromTheme("avatar-default", fallback);
  tray_->setIcon(icon);
  tray_->setToolTip("Velto");
  tray_->setContextMenu(trayMenu_);
  tray_->show();
  Notifier.setTrayFallback(tray_);
}

void VeltoApp::ShowLoginWindow() {
  if (Shell.openSignIn) Shell.openSignIn();
}

void VeltoApp::PlaySound(const std::string& file) {
  if (OnSound) OnSound(file);
  if (Sounds) Sounds->PlaySound(file);
}

void VeltoApp::notify(const std::string& title, const std::string& body) {
  if (OnNotice) OnNotice(title, body);
  Notifier.notify(QString::fromStdString(title), QString::fromStdString(body));
}

void VeltoApp::notifyIssue(const std::string& issue) {
  notify("Sentinel System", "Repairing " + issue + "...");
}

void VeltoApp::SetCallService(std::shared_ptr<CallService> service) {
  std::optional<protocol::TurnConfig> turn;
  {
    std::lock_guard<std::mutex> lock(callMu_);
    calls_ = service;
    turn = lastTurn_;
  }
  if (service && turn) service->SetTurn(*turn);
}

std::shared_ptr<CallService> VeltoApp::callService() const {
  std::lock_guard<std::mutex> lock(callMu_);
  return calls_;
}

CallLinks VeltoApp::callLinks() {
  CallLinks links;
  links.send = [this](protocol::VuruzMessage m) { SendMessage(std::move(m)); };
  links.username = [this] { return username(); };
  links.playSound = [this](const std::string& file) { PlaySound(file); };
  return links;
}

std::string VeltoApp::username() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return username_;
}

void VeltoApp::setUsername(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMu_);
  username_ = name;
}

}  // namespace velto::app
