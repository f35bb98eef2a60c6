#pragma once
// Every setting of the server, with the defaults it runs on when started without arguments.
#include <cstdint>
#include <string>
#include <vector>

namespace velto::server {

struct TurnSettings {
  std::string secret;             // coturn's static-auth-secret; empty disables TURN
  std::vector<std::string> urls;  // the first one goes to clients
  double credentialLifetimeSeconds = 24 * 3600;
};

struct SmtpSettings {
  std::string url;  // smtp:// or smtps://; empty means the outbox directory is used
  std::string from = "vuruz@localhost";
  std::string username;
  std::string password;
};

struct Limits {
  std::size_t maxFrameBytes = 256 * 1024;  // read from clients; at most protocol::kMaxFrameBytes
  double messagesPerSecond = 30;           // per connection, refilled continuously
  double messageBurst = 120;
  std::size_t offlineQueuePerUser = 1000;
  std::size_t offlineQueueBytesPerUser = 8 * 1024 * 1024;
  // Beside it, the share of envelopes from strangers (not the user's friends).
  std::size_t strangerQueuePerUser = 20;
  std::size_t strangerQueueBytesPerUser = 256 * 1024;
  std::size_t strangerQueuePerSender = 5;  // of that share, what one stranger may hold
  std::size_t maxConnections = 10000;
  std::size_t maxUnauthenticatedPerAddress = 64;
  std::size_t maxSendQueueBytes =
      16 * 1024 * 1024;  // a reader that falls this far behind is dropped
  std::size_t maxGroupMembers = 256;
  std::size_t maxGroupsPerUser = 200;
  std::size_t searchResults = 50;
  std::size_t workQueueBytes = 64 * 1024 * 1024;  // frames waiting for storage or hashing
};

struct Timeouts {
  double authSeconds = 10;  // from the WebSocket upgrade to a successful sign-in
  double idleSeconds = 30;  // a connection that sends nothing (not even a pong) for this long goes
  // The longest a sign-in is queued for its password check; beyond it the client is told when
  // to come back. Under the clients' own wait for the answer (5 s).
  double signInQueueSeconds = 4;
};

struct ThrottleSettings {
  // Sign-ins back off per (name, address): after the free failures each one doubles the wait.
  int signInFreeFailures = 3;
  double signInFirstWaitSeconds = 1;
  double signInMaxWaitSeconds = 15 * 60;
  int maxFailuresPerName = 5;      // wrong e-mail codes per name within the window
  int maxFailuresPerAddress = 20;  // failed sign-ins and codes per address, whatever the name
  double windowSeconds = 15 * 60;
  // Registrations tried within the window, whatever their outcome.
  int registrationsPerAddress = 20;
  int registrationsPerEmail = 3;
  // Accounts one address may verify within verificationWindowSeconds.
  int verificationsPerAddress = 20;
  double verificationWindowSeconds = 24 * 3600;
};

struct PasswordHashSettings {
  unsigned long long opsLimit = 0;  // 0: crypto_pwhash_OPSLIMIT_INTERACTIVE
  std::size_t memLimit = 0;         // 0: crypto_pwhash_MEMLIMIT_INTERACTIVE
};

struct ServerConfig {
  std::string listenAddress = "0.0.0.0";
  std::uint16_t port = 8080;
  std::string databasePath;  // empty: the default data directory; postgresql://… selects PostgreSQL
  std::size_t databaseConnections = 8;  // PostgreSQL connections per node
  std::string natsUrl;   // empty: a single node; nats://… joins the nodes on that NATS server
  std::string nodeId;    // empty: a random one at each start
  std::string natsUser;  // this node's NATS account; its permissions bound what it may publish
  std::string natsPassword;
  bool natsTls = false;     // TLS to NATS, the server's certificate checked
  std::string natsCaFile;   // CA certificates for that check instead of the system's
  std::string natsTlsName;  // the name its certificate must carry; empty: the first URL's host
  std::string busKeyFile;   // the secret every node seals its bus messages with; needed with NATS
  std::string outboxDir;    // empty: "outbox" beside the database
  // Sign-in tickets: their key (empty: a random one per run; the program's default is a file
  // beside the outbox) and how long one is good for.
  std::string ticketKeyFile;
  double ticketLifetimeSeconds = 24 * 3600;
  std::string tlsCertificate;
  std::string tlsPrivateKey;
  SmtpSettings smtp;
  TurnSettings turn;
  Limits limits;
  Timeouts timeouts;
  ThrottleSettings throttle;
  PasswordHashSettings passwordHash;
  double keepAliveSeconds = 20;
  double codeLifetimeSeconds = 15 * 60;
  int ioThreads = 0;      // 0: one per two cores
  int workerThreads = 0;  // 0: one per core, for password hashing and mail
  int storageThreads = 4;
};

// The threads of the slow-work runner as configured (0 stands for one per core).
int SlowWorkerCount(const ServerConfig& config);

}  // namespace velto::server
