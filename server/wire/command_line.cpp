/*
 * Turns the program's arguments and an optional config file into a ServerConfig, or into an error
 * or help text that the caller acts on instead. ParseCommandLine binds option names to the
 * config's fields, merges the two sources and then checks single ranges first and combinations of
 * options after that. ApplyDefaultPaths is a separate step meant for a config that has passed
 * those checks. It fills in paths left empty, each one derived from the one before. Neither
 * function opens the database, the key files or the network; the config file is the only file read
 * here.
 */
#include "server/wire/command_line.hpp"

#include "server/storage/database_url.hpp"

#include <boost/program_options.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/frame_limit.hpp"

namespace velto::server {

namespace po = boost::program_options;

// The caller must look at `error` and `help` before using `config`: at most one of the two is
// filled, and both are empty on success. The checks stop at the first one that fails, so a command
// line with two mistakes reports one of them. On an early return `config` may hold only its
// initial values, or values that were never checked.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine out;
  // An alias into the result, so values written through the option bindings land in what is
  // returned. The defaults shown by the help text are the ones a fresh ServerConfig carries, which
  // keeps them defined in one place.
  ServerConfig& c = out.config;
  std::string configFile;
  // Parsed into a wider type than the port field, so that a number too large can be refused below
  // rather than cut to 16 bits.
  unsigned port = c.port;
  // One description serves both the command line and the config file, so a new option added here
  // works in either. The bindings are plain pointers: the variables behind them must stay alive
  // until notify has run.
  po::options_description general("vuruz: the Velto relay server\n\nOptions");
  // clang-format off
  general.add_options()
      ("help,h", "show this help")
      ("config", po::value(&configFile), "read further options from this file (name = value lines)")
      ("listen", po::value(&c.listenAddress)->default_value(c.listenAddress), "address to listen on")
      ("port", po::value(&port)->default_value(port), "TCP port; 0 picks a free one (the log says which)")
      ("db", po::value(&c.databasePath), "SQLite database file (default: ~/.local/share/vuruz/vuruz.db), or postgresql://user@host:port/database for several nodes (the password from PGPASSWORD, ~/.pgpass or the config file)")
      ("nats", po::value(&c.natsUrl), "NATS server(s) joining this node to others, e.g. nats://127.0.0.1:4222 (comma-separated for a NATS cluster); all nodes share one PostgreSQL --db and one --bus-key-file")
      ("node-id", po::value(&c.nodeId), "this node's name among the others (default: random at each start; give it when NATS permissions are per node)")
      ("bus-key-file", po::value(&c.busKeyFile), "file (mode 600) holding the secret all nodes share, at least 32 characters: every bus message is sealed with it and a node refuses what does not open; needed with --nats")
      ("nats-user", po::value(&c.natsUser), "this node's user on the NATS server, whose permissions let it publish only its own subjects")
      ("nats-password", po::value(&c.natsPassword), "its NATS password (better kept in the config file)")
      ("nats-tls", po::bool_switch(&c.natsTls), "speak TLS to NATS and check its certificate and name")
      ("nats-ca", po::value(&c.natsCaFile), "CA certificate(s) that sign the NATS server's certificate (implies --nats-tls)")
      ("nats-tls-name", po::value(&c.natsTlsName), "the name the NATS server's certificate must carry (default: the host of the first --nats URL)")
      ("db-connections", po::value(&c.databaseConnections)->default_value(c.databaseConnections), "PostgreSQL connections this node keeps at most")
      ("ticket-key-file", po::value(&c.ticketKeyFile), "the key of sign-in tickets, made when missing (default: sign-in-ticket.key beside the outbox directory)")
      ("ticket-lifetime", po::value(&c.ticketLifetimeSeconds)->default_value(c.ticketLifetimeSeconds), "seconds a sign-in ticket lets its client sign in again without its password being checked")
      ("outbox", po::value(&c.outboxDir), "directory that receives one file per outgoing mail (default: outbox/ beside the database)")
      ("smtp-url", po::value(&c.smtp.url), "send mail through this SMTP server instead (smtp://host:587 or smtps://host:465)")
      ("smtp-from", po::value(&c.smtp.from)->default_value(c.smtp.from), "sender address of outgoing mail")
      ("smtp-user", po::value(&c.smtp.username), "SMTP user name")
      ("smtp-password", po::value(&c.smtp.password), "SMTP password (better kept in the config file)")
      ("tls-cert", po::value(&c.tlsCertificate), "PEM certificate chain; with --tls-key the server speaks wss")
      ("tls-key", po::value(&c.tlsPrivateKey), "PEM private key")
      ("turn-secret", po::value(&c.turn.secret), "TURN shared secret (coturn static-auth-secret; better kept in the config file)")
      ("turn-url", po::value(&c.turn.urls)->composing(), "TURN server URI handed to clients, e.g. turn:turn.example.org:3478 (repeatable; the first is used)")
      ("turn-ttl", po::value(&c.turn.credentialLifetimeSeconds)->default_value(c.turn.credentialLifetimeSeconds), "lifetime of issued TURN credentials, seconds")
      ("max-frame-bytes", po::value(&c.limits.maxFrameBytes)->default_value(c.limits.maxFrameBytes), "largest accepted frame; bigger ones close the connection (1009)")
      ("rate", po::value(&c.limits.messagesPerSecond)->default_value(c.limits.messagesPerSecond), "frames per second per connection (0: no limit)")
      ("burst", po::value(&c.limits.messageBurst)->default_value(c.limits.messageBurst), "frames a connection may send at once before the rate applies")
      ("queue-limit", po::value(&c.limits.offlineQueuePerUser)->default_value(c.limits.offlineQueuePerUser), "envelopes from friends, groups and the server kept per offline user; the oldest go first")
      ("queue-bytes", po::value(&c.limits.offlineQueueBytesPerUser)->default_value(c.limits.offlineQueueBytesPerUser), "bytes of those kept per offline user; the oldest go first")
      ("stranger-queue-limit", po::value(&c.limits.strangerQueuePerUser)->default_value(c.limits.strangerQueuePerUser), "messages from strangers (not friends) kept per offline user, apart from the above; once full, a stranger's new message is refused (\"not_sent\")")
      ("stranger-queue-bytes", po::value(&c.limits.strangerQueueBytesPerUser)->default_value(c.limits.strangerQueueBytesPerUser), "bytes of strangers' messages kept per offline user")
      ("stranger-queue-per-sender", po::value(&c.limits.strangerQueuePerSender)->default_value(c.limits.strangerQueuePerSender), "of the strangers' share, messages one stranger may have kept for one offline user; beyond, theirs are refused (\"not_sent\")")
      ("max-connections", po::value(&c.limits.maxConnections)->default_value(c.limits.maxConnections), "open connections at most (the open-file limit is raised to match)")
      ("max-unauthenticated-per-address", po::value(&c.limits.maxUnauthenticatedPerAddress)->default_value(c.limits.maxUnauthenticatedPerAddress), "connections one address may hold open before signing in")
      ("auth-timeout", po::value(&c.timeouts.authSeconds)->default_value(c.timeouts.authSeconds), "seconds a connection has to sign in before it is closed")
      ("sign-in-queue", po::value(&c.timeouts.signInQueueSeconds)->default_value(c.timeouts.signInQueueSeconds), "longest wait in the sign-in queue; beyond it clients are told when to come back")
      ("idle-timeout", po::value(&c.timeouts.idleSeconds)->default_value(c.timeouts.idleSeconds), "seconds without anything from a client (pings are sent at half of it) before it is dropped")
      ("max-send-queue-bytes", po::value(&c.limits.maxSendQueueBytes)->default_value(c.limits.maxSendQueueBytes), "bytes waiting for a slow reader before it is dropped")
      ("max-group-members", po::value(&c.limits.maxGroupMembers)->default_value(c.limits.maxGroupMembers), "members of a group at most, the creator included")
      ("max-groups-per-user", po::value(&c.limits.maxGroupsPerUser)->default_value(c.limits.maxGroupsPerUser), "groups a user may be a member of")
      ("signin-free-failures", po::value(&c.throttle.signInFreeFailures)->default_value(c.throttle.signInFreeFailures), "failed sign-ins of one name from one address before it must wait; each further one doubles the wait (other addresses are not slowed)")
      ("signin-backoff", po::value(&c.throttle.signInFirstWaitSeconds)->default_value(c.throttle.signInFirstWaitSeconds), "the first wait, seconds")
      ("signin-backoff-max", po::value(&c.throttle.signInMaxWaitSeconds)->default_value(c.throttle.signInMaxWaitSeconds), "the longest wait, seconds")
      ("throttle-failures", po::value(&c.throttle.maxFailuresPerName)->default_value(c.throttle.maxFailuresPerName), "wrong e-mail codes per user name within the window before refusing")
      ("throttle-failures-per-address", po::value(&c.throttle.maxFailuresPerAddress)->default_value(c.throttle.maxFailuresPerAddress), "failed sign-ins and codes per address (an IPv6 /64), whatever the name, within the window before refusing")
      ("throttle-window", po::value(&c.throttle.windowSeconds)->default_value(c.throttle.windowSeconds), "throttle window, seconds")
      ("register-per-address", po::value(&c.throttle.registrationsPerAddress)->default_value(c.throttle.registrationsPerAddress), "registrations one address may try within the throttle window")
      ("register-per-email", po::value(&c.throttle.registrationsPerEmail)->default_value(c.throttle.registrationsPerEmail), "registrations one e-mail address may try within the throttle window")
      ("verify-per-address", po::value(&c.throttle.verificationsPerAddress)->default_value(c.throttle.verificationsPerAddress), "accounts one address may verify within --verify-window")
      ("verify-window", po::value(&c.throttle.verificationWindowSeconds)->default_value(c.throttle.verificationWindowSeconds), "window of --verify-per-address, seconds")
      ("keepalive", po::value(&c.keepAliveSeconds)->default_value(c.keepAliveSeconds), "seconds between keep-alive envelopes")
      ("code-lifetime", po::value(&c.codeLifetimeSeconds)->default_value(c.codeLifetimeSeconds), "seconds an e-mail code stays valid")
      ("pwhash-opslimit", po::value(&c.passwordHash.opsLimit)->default_value(0), "Argon2id passes (0: libsodium's interactive setting)")
      ("pwhash-memlimit", po::value(&c.passwordHash.memLimit)->default_value(0), "Argon2id memory in bytes (0: libsodium's interactive setting)")
      ("io-threads", po::value(&c.ioThreads)->default_value(0), "network threads (0: one per two cores)")
      ("worker-threads", po::value(&c.workerThreads)->default_value(0), "threads for password hashing and mail (0: one per core)")
      ("storage-threads", po::value(&c.storageThreads)->default_value(c.storageThreads), "threads that make the storage calls");
  // clang-format on
  try {
    po::variables_map vm;
    // The command line is stored before the file because earlier values take precedence. Storing
    // also converts the values, so an unknown option or a malformed number throws here, even when
    // --help is given too.
    po::store(po::parse_command_line(argc, argv, general), vm);
    // Help ends the work before the config file is opened, so it can be shown even when that file
    // is missing.
    if (vm.count("help")) {
      std::ostringstream text;
      text << general;
      out.help = text.str();
      return out;
    }
    if (vm.count("config")) {
      // The name is taken from the map because `configFile` stays empty until notify runs.
      std::string file = vm["config"].as<std::string>();
      std::ifstream in(file);
      // A file that was asked for but can't be opened is an error; going on with defaults could
      // start the server with the wrong settings.
      if (!in) {
        out.error = "cannot read the config file " + file;
        return out;
      }
      // Flags given on the command line win over the file: the first stored value stays.
      po::store(po::parse_config_file(in, general), vm);
    }
    // Only now are the bound variables written. It has to come after both stores, so that they
    // receive the merged values, and before the checks below, which read those variables. A
    // default counts as not given, so a value from the file replaces it, while --turn-url is
    // composing and collects the entries of both sources, those of the command line first.
    po::notify(vm);
  } catch (const po::error& e) {
    // Covers both sources: a mistake in the config file ends up here just like one in the
    // arguments.
    out.error = e.what();
    return out;
  }
  // Without this test the cast below would wrap: 70000 would become 4464 and the server would
  // listen on a port nobody asked for. Zero is let through, since it asks for a free port.
  if (port > 65535) {
    out.error = "port must be 0 to 65535";
    return out;
  }
  c.port = static_cast<std::uint16_t>(port);
  // Zero is refused for these along with negative numbers. The last condition compares the two
  // sign-in waits: a first wait of 30 with a longest of 20 is refused, while 30 and 30 pass.
  if (c.keepAliveSeconds <= 0 || c.codeLifetimeSeconds <= 0 || c.throttle.windowSeconds <= 0 ||
      c.turn.credentialLifetimeSeconds <= 0 || c.timeouts.authSeconds <= 0 ||
      c.timeouts.idleSeconds <= 0 || c.throttle.verificationWindowSeconds <= 0 ||
      c.throttle.signInFirstWaitSeconds <= 0 ||
      c.throttle.signInMaxWaitSeconds < c.throttle.signInFirstWaitSeconds) {
    out.error = "time values must be greater than 0";
    return out;
  }
  // The minimums themselves are accepted: 1024 bytes pass and 1023 don't. A group needs room for
  // two because the creator counts as a member. The frame rate is not tested here, as 0 means no
  // limit for it.
  if (c.limits.maxFrameBytes < 1024 || c.limits.offlineQueuePerUser < 1 ||
      c.limits.offlineQueueBytesPerUser < 1024 || c.limits.strangerQueueBytesPerUser < 1024 ||
      c.limits.maxGroupMembers < 2 || c.limits.maxConnections < 1 ||
      c.limits.maxUnauthenticatedPerAddress < 1 || c.limits.maxGroupsPerUser < 1 ||
      c.storageThreads < 1 || c.databaseConnections < 1) {
    out.error = "limits too small to serve anyone";
    return out;
  }
  // Zero is a valid setting; only a negative count is refused.
  if (c.throttle.signInFreeFailures < 0) {
    out.error = "--signin-free-failures may not be negative";
    return out;
  }
  // The upper end of the range whose lower end is tested above. The bound comes from the protocol
  // header, so the server can't be set to accept frames larger than clients read; a value equal to
  // it passes.
  if (c.limits.maxFrameBytes > protocol::kMaxFrameBytes) {
    out.error = "--max-frame-bytes may be at most " + std::to_string(protocol::kMaxFrameBytes) +
                ", the largest frame clients read";
    return out;
  }
  // Tested on the path as given. The default that ApplyDefaultPaths supplies is a local file,
  // which nodes on several machines could not share, so joining nodes requires naming the
  // database.
  if (!c.natsUrl.empty() && !IsPostgresUrl(c.databasePath)) {
    out.error = "--nats needs a PostgreSQL --db that every node shares";
    return out;
  }
  // Only the presence of a file name is checked here. Without --nats the key file may be left out.
  if (!c.natsUrl.empty() && c.busKeyFile.empty()) {
    out.error = "--nats needs --bus-key-file, the secret every node seals its bus messages with";
    return out;
  }
  // An empty name skips the loop and passes, which leaves the choice of a random one open.
  // "node-1" is accepted, "node.1" is refused at the dot. The cast matters because isalnum is
  // undefined for negative char values, which bytes above 127 can be.
  for (char ch : c.nodeId)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
      out.error = "--node-id may hold only letters, digits, '-' and '_'";
      return out;
    }
  // Checked in this direction only: a URL without a secret is accepted.
  if (!c.turn.secret.empty() && c.turn.urls.empty()) {
    out.error = "--turn-secret needs at least one --turn-url";
    return out;
  }
  return out;
}

// Call it after ParseCommandLine has succeeded. Paths already set are kept, and the order of the
// three steps matters, since each later path may be built from an earlier one. No directory is
// created here.
void ApplyDefaultPaths(ServerConfig& config) {
  namespace fs = std::filesystem;
  // An environment variable that is set but empty is treated like an unset one; otherwise the
  // paths would become relative by accident. With neither variable usable, the current directory
  // serves as the base.
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    base = fs::path(xdg) / "vuruz";
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = fs::path(home) / ".local" / "share" / "vuruz";
  else
    base = fs::current_path();
  // Must come first, because the outbox below is placed according to the database path.
  if (config.databasePath.empty()) config.databasePath = (base / "vuruz.db").string();
  // A PostgreSQL URL names no local directory, so the outbox then goes under the base. For a file
  // it goes beside it: /srv/v/chat.db gives /srv/v/outbox, and a bare chat.db gives the relative
  // path outbox.
  if (config.outboxDir.empty())
    config.outboxDir = IsPostgresUrl(config.databasePath)
                           ? (base / "outbox").string()
                           : (fs::path(config.databasePath).parent_path() / "outbox").string();
  // Follows the outbox, not the database: with --outbox /var/mail/out the key is
  // /var/mail/sign-in-ticket.key, wherever the database lies.
  if (config.ticketKeyFile.empty())
    config.ticketKeyFile =
        (fs::path(config.outboxDir).parent_path() / "sign-in-ticket.key").string();
}

}  // namespace velto::server
