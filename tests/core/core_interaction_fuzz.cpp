// The client core under a scripted server and mesh: each input is a script of steps, each step
// an envelope from the Vuruz, a mesh frame from the pinned contact or from a stranger's node,
// or something the user does. The real dispatcher, services and mesh gate run on a real main.db
// (fresh for every input); after every step the invariants below must hold:
//   - nothing a mesh frame from a stranger's node brings changes main.db;
//   - what the pinned contact's node brings stores at most their own one-to-one messages;
//   - a pinned key is never replaced, and the key in use is the pinned one;
//   - an own message is not left "sent" once its status, or the next session, arrived.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/contacts_service.hpp"
#include "core/conversation_views.hpp"
#include "core/dispatcher.hpp"
#include "core/idle_presence.hpp"
#include "core/key_service.hpp"
#include "core/mesh_contacts.hpp"
#include "core/mesh_frame.hpp"
#include "core/mesh_gate.hpp"
#include "core/message_service.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"
#include "store/contacts.hpp"
#include "store/database.hpp"
#include "store/key_pins.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"

using namespace velto;
using namespace velto::app;
namespace types = protocol::types;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Every type word both sides know, so a step reaches any handler (and the ones nobody has).
constexpr std::string_view kTypes[] = {
    types::kAuth,           types::kRegister,      types::kVerifyEmail,     types::kPresence,
    types::kStatusUpdate,   types::kSearch,        types::kKeyRequest,      types::kMsg,
    types::kTyping,         types::kFriendRequest, types::kFriendAccept,    types::kFriendReject,
    types::kConvoCreate,    types::kCallOffer,     types::kCallAnswer,      types::kCallRestart,
    types::kIceCandidate,   types::kCallEnd,       types::kCallReject,      types::kPstnCall,
    types::kMeshCard,       types::kMsgAck,        types::kAuthResult,      types::kRegisterResult,
    types::kKicked,         types::kFriendStatus,  types::kProfileUpdate,   types::kSearchResults,
    types::kFriendAccepted, types::kFriendRemoved, types::kPendingRequests, types::kConvoCreated,
    types::kConvoInfo,      types::kConvoMsg,      types::kConvoLeft,       types::kMsgStatus,
    types::kReadReceipt,    types::kCallError,     types::kKeepAlive,       "no_such_type",
};

// What two clients send each other.
constexpr std::string_view kMeshTypes[] = {
    types::kMsg,         types::kTyping,       types::kCallOffer, types::kCallAnswer,
    types::kCallRestart, types::kIceCandidate, types::kCallEnd,   types::kCallReject,
};

// ann is the user, bob and carol are contacts (bob's key and mesh node are pinned), mallory is
// nobody's contact.
const char* const kNames[] = {"ann", "bob", "carol", "mallory", "", "convo_1_ann", "BOB"};
const char* const kStatusWords[] = {
    "ok", "Online", "Away", "Offline", "delivered", "delivered_offline", "not_sent", "fail", ""};
const char* const kBobPeer = "12D3KooWBobsPinnedNode";
const char* const kBobMovedPeer = "12D3KooWBobsNewNode";
const char* const kStrangerPeer = "12D3KooWSomeoneElse";
constexpr std::int64_t kStartMs = 1'800'000'000'000;

struct Keys {
  e2ee::KeyPair bob = e2ee::GenerateKeyPair().pair;
  e2ee::KeyPair bobOther = e2ee::GenerateKeyPair().pair;
  e2ee::KeyPair carol = e2ee::GenerateKeyPair().pair;
  e2ee::KeyPair mallory = e2ee::GenerateKeyPair().pair;
};
const Keys& peerKeys() {
  static const Keys keys;
  return keys;
}

const std::filesystem::path& workDir() {
  static const std::filesystem::path dir = [] {
    // No desktop keyring here: the private key is protected with the key file.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-no-bus", 1);
    // tmpfs where there is one: a fresh main.db per input is then not bound by fsync.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    auto d = base / ("velto-core-fuzz-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(d);
    return d;
  }();
  static const bool cleanedAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(workDir(), ec);
    });
    return true;
  }();
  (void)cleanedAtExit;
  return dir;
}

// Bob's mesh cards for ann, made by his own client: the one pinned at the start, and a later one
// that moves him to another node.
struct BobsCards {
  std::string pinned;
  std::string moved;
};
const BobsCards& bobsCards() {
  static const BobsCards cards = [] {
    auto db = store::Database::Open((workDir() / "bob.db").string()).db;
    if (!db) fail("cannot open bob's main.db");
    store::CreateSchema(*db);
    MeshContacts bob(*db, [] { return std::optional<e2ee::KeyPair>(peerKeys().bob); });
    return BobsCards{bob.cardFor("bob", "ann", kBobPeer, kStartMs - 60'000),
                     bob.cardFor("bob", "ann", kBobMovedPeer, kStartMs + 60'000)};
  }();
  return cards;
}

// Reads the script: bytes run out as zeros, so every prefix is a whole script.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T, std::size_t N>
  const T& pick(const T (&table)[N]) {
    return table[byte() % N];
  }
  std::string raw() {
    std::size_t n = byte() % 48;
    std::string s;
    while (n-- && !done()) s.push_back(static_cast<char>(byte()));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// VELTO_FUZZ_TRACE=1: each step's source and the gate's verdict, to see where a script goes.
bool trace() {
  static const bool on = std::getenv("VELTO_FUZZ_TRACE") != nullptr;
  return on;
}

std::int64_t countRows(store::Database& db, const std::string& sql) {
  std::int64_t n = -1;
  std::string error = db.Run(sql, {}, [&](const store::Row& r) { n = r.Int(0); });
  if (!error.empty()) fail("query failed: " + error);
  return n;
}

// What may never change behind the user's back: the pins, and what the mesh may not write.
struct Snapshot {
  std::map<std::string, store::Bytes> pins;
  std::int64_t foreignRows = 0;  // rows not bob's own one-to-one messages
  std::int64_t rows = 0;
  std::int64_t contacts = 0;
  std::int64_t groups = 0;
  std::int64_t profile = 0;
  std::vector<std::string> meshNodes;
};

class World {
 public:
  World() {
    const auto& dir = workDir();
    for (const char* f : {"main.db", "main.db-wal", "main.db-shm"})
      std::filesystem::remove(dir / f);
    db_ = store::Database::Open((dir / "main.db").string()).db;
    if (!db_) fail("cannot open main.db");
    store::CreateSchema(*db_);
    keystore::ProtectorOptions options;
    options.keyFile = dir / "wrapping.key";
    options.secretServiceTimeout = std::chrono::milliseconds(50);
    protector_ = std::make_unique<keystore::PrivateKeyProtector>(options);

    auto send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    auto user = [] { return std::string("ann"); };
    keys_ = std::make_unique<KeyService>(*db_, *protector_, KeyService::Links{send, user, {}, {}});
    contacts_ =
        std::make_unique<ContactsService>(*db_, presence_, ContactsService::Links{send, user, {}});
    messages_ = std::make_unique<MessageService>(*db_, MessageService::Links{user, send});

    Dispatcher::Links links;
    links.postToUi = [](std::function<void()> fn) { fn(); };
    links.username = user;
    links.ownStatus = [] { return std::string("Online"); };
    links.send = send;
    // As the session takes a card: only from a contact.
    links.meshCard = [this](const std::string& sender, const std::string& text) {
      if (isContact(sender)) meshBook_->acceptCard(sender, "ann", text);
    };
    meshBook_ = std::make_unique<MeshContacts>(*db_, [this] { return keys_->ownKeys(); });
    dispatcher_ = std::make_unique<Dispatcher>(*db_, *keys_, *contacts_, views_, *messages_, links);

    MeshGate::Links gate;
    gate.username = user;
    gate.ownKeys = [this] { return keys_->ownKeys(); };
    gate.contactKey = [this](const std::string& peer) { return keys_->contactKey(peer); };
    gate.pinnedPeerId = [this](const std::string& peer) { return meshBook_->pinnedPeerId(peer); };
    gate.nowMs = [this] { return nowMs_; };
    gate.sealedHere = [this](const std::string& nonce) { return keys_->sealedHere(nonce); };
    gate.isContact = [this](const std::string& name) { return isContact(name); };
    gate_ = std::make_unique<MeshGate>(gate);

    // Signed in, with two contacts; bob's key is pinned.
    store::InsertContact(*db_, "bob");
    store::InsertContact(*db_, "carol");
    contacts_->loadFriends();
    keys_->loadOwnKeys("ann");
    own_ = keys_->ownKeys().value();
    const auto& bob = peerKeys().bob.Public;
    keys_->acceptPeerKey("bob", {bob.begin(), bob.end()}, "");
    if (store::QueryPinKey(*db_, "bob").size() != 32) fail("bob's key was not pinned");
    meshBook_->acceptCard("bob", "ann", bobsCards().pinned);
    if (meshBook_->pinnedPeerId("bob") != kBobPeer) fail("bob's mesh node was not pinned");
  }
  ~World() {
    dispatcher_.reset();
    gate_.reset();
    meshBook_.reset();
    messages_.reset();
    contacts_.reset();
    keys_.reset();
    protector_.reset();
    db_.reset();
  }

  void step(Script& s) {
    const std::uint8_t source = s.byte() % 4;
    nowMs_ += 1000;
    if (trace()) std::fprintf(stderr, "step: source %d\n", source);
    const Snapshot before = snapshot();
    std::string forgotten;  // the peer whose pin the user dropped in this step
    switch (source) {
      case 0:
        fromServer(s);
        break;
      case 1:
      case 2:
        checkMeshWrote(before, fromMesh(s, source == 1));
        break;
      default:
        forgotten = userAction(s);
    }
    checkPins(before, forgotten);
  }

 private:
  bool isContact(const std::string& name) const {
    for (const FriendInfo& f : contacts_->friends())
      if (f.Username == name) return true;
    return false;
  }

  protocol::VuruzMessage envelope(Script& s) {
    protocol::VuruzMessage m;
    m.Type = std::string(s.pick(kTypes));
    m.Sender = s.pick(kNames);
    m.Recipient = s.pick(kNames);
    m.ID = id(s);
    const std::uint8_t fields = s.byte();
    if (fields & 1) m.Body = body(s, m.Sender);
    if (fields & 2) m.Status = s.pick(kStatusWords);
    if (fields & 4) m.ConvoID = s.pick(kNames);
    if (fields & 8) m.ConvoName = s.raw();
    if (fields & 16) m.SDP = body(s, m.Sender);
    if (fields & 32) m.Candidate = body(s, m.Sender);
    if (fields & 64) {
      m.Results.emplace();
      for (std::uint8_t n = s.byte() % 4; n; --n) m.Results->push_back(s.pick(kNames));
    }
    if (fields & 128) {
      publicKey(s, m);
      m.DisplayName = s.raw();
      m.Mood = s.raw();
      m.Error = s.raw();
      m.Token = s.raw();
      m.RetryAfter = s.raw();
    }
    return m;
  }

  std::string id(Script& s) {
    switch (s.byte() % 5) {
      case 0:
        return {};
      case 1: {  // one of the user's own messages
        const std::uint8_t which = s.byte();
        return ownIds_.empty() ? std::string() : ownIds_[which % ownIds_.size()];
      }
      case 2:
        return "0123456789abcdef0123456789abcdef";
      case 3:
        return "fedcba9876543210fedcba9876543210";
      default:
        return s.raw();
    }
  }

  std::string body(Script& s, const std::string& sender) {
    const Keys& k = peerKeys();
    switch (s.byte() % 7) {
      case 0:  // sealed by whoever it names (only bob's and carol's keys are known here)
      {
        const e2ee::KeyPair* by = sender == "carol"     ? &k.carol
                                  : sender == "mallory" ? &k.mallory
                                                        : &k.bob;
        return e2ee::SealText(s.raw(), own_.Public, by->Private).text;
      }
      case 1:  // sealed by a key bob does not own
        return e2ee::SealText("forged", own_.Public, k.bobOther.Private).text;
      case 2:
        return "E2EE:" + s.raw();
      case 3:  // what a status carries
        return s.pick(kStatusWords);
      case 4: {  // one of bob's cards, sealed by the key it names
        const std::string& card = s.byte() & 1 ? bobsCards().moved : bobsCards().pinned;
        const e2ee::KeyPair* by = sender == "mallory" ? &k.mallory : &k.bob;
        return e2ee::SealText(card, own_.Public, by->Private).text;
      }
      default:
        return s.raw();
    }
  }

  void publicKey(Script& s, protocol::VuruzMessage& m) {
    const Keys& k = peerKeys();
    const e2ee::Key* key = nullptr;
    switch (s.byte() % 5) {
      case 0:
        key = &k.bob.Public;
        break;
      case 1:
        key = &k.bobOther.Public;
        break;
      case 2:
        key = &k.carol.Public;
        break;
      case 3:
        key = &k.mallory.Public;
        break;
      default: {
        std::string raw = s.raw();
        m.PublicKey.assign(raw.begin(), raw.end());
        m.PublicKey.resize(32);
      }
    }
    if (key) m.PublicKey.assign(key->begin(), key->end());
    const std::uint8_t fp = s.byte() % 3;
    if (fp == 1) m.KeyFingerprint = e2ee::Fingerprint(m.PublicKey);
    if (fp == 2) m.KeyFingerprint = e2ee::Fingerprint(k.bob.Public);
  }

  void fromServer(Script& s) {
    protocol::VuruzMessage m = envelope(s);
    const bool status = m.Type == types::kMsgStatus;
    dispatcher_->HandleIncomingMessage(m);
    // A status that names an own message by its id settles it.
    if (status && protocol::IsMessageId(m.ID) &&
        (m.Body == "delivered" || m.Body == "delivered_offline" || m.Body == "not_sent")) {
      std::int64_t row = store::MessageWithId(*db_, m.Sender, "ann", m.ID);
      if (row != 0) {
        auto stored = store::QueryMessageById(*db_, row);
        if (stored && stored->status == store::SendingStatus::kSent)
          fail("an own message stayed \"sent\" after its status arrived");
      }
    }
  }

  // Returns whether the frame came from bob's pinned node after all.
  bool fromMesh(Script& s, bool pinnedNode) {
    MeshInbound in;
    in.fromPeerId =
        pinnedNode ? meshBook_->pinnedPeerId("bob") : (s.byte() & 1 ? kStrangerPeer : s.raw());
    // 0-4: sealed by bob's key, 5: by a key that is not his, 6: by carol's, 7: raw bytes.
    const std::uint8_t form = s.byte() % 8;
    if (form == 7) {
      in.bytes = s.raw();
    } else {
      protocol::VuruzMessage m = envelope(s);
      // Mostly a frame that bob's node would really send, so the gate's later checks are reached.
      const std::uint8_t real = s.byte();
      if (real % 4 != 0) {
        m.Sender = "bob";
        m.Recipient = "ann";
      }
      if (real & 4) m.Type = std::string(s.pick(kMeshTypes));
      const Keys& k = peerKeys();
      // Sealed by the key the frame's own sender owns, or by a key that is not theirs.
      const e2ee::Key& by = form < 5                ? k.bob.Private
                            : m.Sender == "mallory" ? k.mallory.Private
                            : form == 5             ? k.bobOther.Private
                                                    : k.carol.Private;
      // Mostly within the gate's clock window, sometimes far outside it.
      const std::int64_t t = s.byte();
      const std::int64_t skew = (t - 128) * (t & 1 ? 100'000 : 1'000);
      in.bytes = SealMeshFrame(m, MeshIdFor(m), nowMs_ + skew, own_.Public, by);
      if (s.byte() % 8 == 0 && !in.bytes.empty()) in.bytes[s.byte() % in.bytes.size()] ^= 1;
    }
    in.legacy = s.byte() % 8 == 0;
    MeshGate::Verdict verdict = gate_->check(in);
    if (trace())
      std::fprintf(stderr, "step: the gate %s\n", verdict.message ? "let it in" : "dropped it");
    const bool fromPinned =
        !in.fromPeerId.empty() && in.fromPeerId == meshBook_->pinnedPeerId("bob");
    if (!verdict.message) return fromPinned;
    if (!fromPinned) fail("a stranger's node got a frame through the gate");
    if (verdict.message->Sender != "bob") fail("the pinned node spoke for someone else");
    if (!IsMeshType(verdict.message->Type)) fail("a server type came over the mesh");
    if (countRows(*db_, "SELECT count(*) FROM Contacts WHERE vimboname = 'bob'") != 1)
      fail("the mesh let in a frame from someone who is no longer a contact");
    dispatcher_->HandleIncomingMessage(std::move(*verdict.message),
                                       InboundContext{nullptr, true, true});
    return true;
  }

  // Returns the peer whose pinned key the user forgot, if they did.
  std::string userAction(Script& s) {
    switch (s.byte() % 6) {
      case 0:
      case 1: {  // the user writes to a contact, a stranger or a group
        const std::string chat = s.pick(kNames);
        store::StoredMessage row = messages_->Send(chat, s.raw());
        if (!row.messageId.empty()) ownIds_.push_back(row.messageId);
        break;
      }
      case 2:  // the connection is gone and a new session begins
        messages_->SessionStarted();
        if (countRows(*db_,
                      "SELECT count(*) FROM Messages WHERE author = 'ann' AND "
                      "sending_status = 1") != 0)
          fail("an own message stayed \"sent\" into the next session");
        break;
      case 3: {  // the user answers a friend request
        const std::string who = s.pick(kNames);
        contacts_->answerFriendRequest(who, s.byte() & 1);
        break;
      }
      case 4: {  // the user forgets a contact's pinned key, as the contact dialog does
        const std::string peer = s.pick(kNames);
        if (store::DeletePin(*db_, peer).empty()) {
          keys_->dropPeerKey(peer);
          keys_->requestPeerKey(peer);
        }
        return peer;
      }
      default:  // the mesh acknowledged, or nobody took, what went out last
        if (!sent_.empty()) {
          const protocol::VuruzMessage& last = sent_.back();
          if (s.byte() & 1)
            messages_->MeshDelivered(last);
          else
            messages_->NotSent(last);
        }
    }
    return {};
  }

  Snapshot snapshot() {
    Snapshot snap;
    db_->Run("SELECT vimboname, public_key FROM KeyPins", {},
             [&](const store::Row& r) { snap.pins[r.Text(0)] = r.Blob(1); });
    snap.rows = countRows(*db_, "SELECT count(*) FROM Messages");
    snap.foreignRows = countRows(
        *db_, "SELECT count(*) FROM Messages WHERE NOT (chatname = 'bob' AND author = 'bob')");
    snap.contacts = countRows(*db_, "SELECT count(*) FROM Contacts");
    snap.groups = countRows(*db_, "SELECT count(*) FROM Conversations");
    snap.profile = countRows(*db_, "SELECT count(*) FROM Profile");
    db_->Run("SELECT vimboname || ' ' || peer_id || ' ' || issued FROM MeshCards ORDER BY 1", {},
             [&](const store::Row& r) { snap.meshNodes.push_back(r.Text(0)); });
    return snap;
  }

  void checkMeshWrote(const Snapshot& before, bool pinnedNode) {
    const Snapshot after = snapshot();
    if (after.pins != before.pins) fail("the mesh changed a key pin");
    if (after.contacts != before.contacts || after.groups != before.groups ||
        after.profile != before.profile || after.meshNodes != before.meshNodes)
      fail("the mesh changed contacts, groups, settings or mesh cards");
    if (after.foreignRows != before.foreignRows)
      fail("the mesh stored a message that is not the pinned contact's own");
    if (!pinnedNode && after.rows != before.rows) fail("a stranger's node stored a message");
  }

  void checkPins(const Snapshot& before, const std::string& forgotten) {
    for (const auto& [peer, key] : before.pins)
      if (peer != forgotten && store::QueryPinKey(*db_, peer) != key)
        fail("the pin of " + peer + " was replaced");
    // The key in use is the pinned one.
    for (const auto& [peer, key] : snapshot().pins) {
      auto inUse = keys_->peerKey(peer);
      if (inUse && store::Bytes(inUse->begin(), inUse->end()) != key)
        fail("the key in use for " + peer + " is not its pin");
    }
  }

  std::unique_ptr<store::Database> db_;
  std::unique_ptr<keystore::PrivateKeyProtector> protector_;
  PresenceState presence_;
  NoConversationViews views_;
  std::unique_ptr<KeyService> keys_;
  std::unique_ptr<ContactsService> contacts_;
  std::unique_ptr<MessageService> messages_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<MeshGate> gate_;
  std::unique_ptr<MeshContacts> meshBook_;
  e2ee::KeyPair own_;
  std::vector<protocol::VuruzMessage> sent_;
  std::vector<std::string> ownIds_;
  std::int64_t nowMs_ = kStartMs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a longer script reaches nothing a short one does not
  World world;
  Script script(data, size);
  for (int steps = 0; steps < 64 && !script.done(); ++steps) world.step(script);
  return 0;
}
