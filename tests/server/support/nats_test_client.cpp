/*
 * Speaks the NATS text protocol over one blocking loopback socket and turns each step into a
 * string: empty for success, otherwise the reason. Connect must come first, since it creates the
 * socket. Connect, Publish and Subscribe write their command and then call verdict, which sends a
 * PING and reads up to the PONG. Received bytes collect in buffer_, which readLine and NextMessage
 * both cut from, so what one call leaves over serves the next.
 */
#include "nats_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace velto::testing {

NatsTestClient::~NatsTestClient() {
  if (fd_ >= 0) close(fd_);
}

bool NatsTestClient::sendAll(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
    // write to a closed connection fail here instead of killing the test with SIGPIPE.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string NatsTestClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before polling, because one recv can deliver several lines and the
    // socket may have nothing more to report.
    if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (line == "PING") {
        sendAll("PONG\r\n");
        continue;
      }
      return line;
    }
    // Recomputed each round, so a line that arrives in pieces, or PINGs in between, cannot stretch
    // the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string NatsTestClient::verdict() {
  // A PING follows every step: its PONG says the step before went through.
  if (!sendAll("PING\r\n")) return "connection lost";
  std::string error;
  for (;;) {
    std::string line = readLine(std::chrono::seconds(3));
    // The server may close the connection after an -ERR, so an error already seen wins over "no
    // answer".
    if (line.empty()) return error.empty() ? "no answer" : error;
    if (line.starts_with("-ERR") && error.empty()) error = line;
    // The PONG is read too, or the next step would take it for its own.
    if (line == "PONG") return error;
  }
}

std::string NatsTestClient::Connect(std::uint16_t port, const std::string& user,
                                    const std::string& password) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "cannot connect";
  if (!readLine(std::chrono::seconds(3)).starts_with("INFO")) return "no INFO from the server";
  // With "verbose" false the server sends no +OK, so success is silent and only the PONG in
  // verdict shows it.
  std::string connect = R"(CONNECT {"verbose":false,"pedantic":false,"protocol":1,"name":"test")";
  if (!user.empty()) connect += R"(,"user":")" + user + R"(","pass":")" + password + "\"";
  connect += "}\r\n";
  if (!sendAll(connect)) return "connection lost";
  return verdict();
}

std::string NatsTestClient::Publish(std::string_view subject, std::string_view payload,
                                    std::string_view reply) {
  std::string head = "PUB " + std::string(subject);
  if (!reply.empty()) head += " " + std::string(reply);
  // The count covers the payload without its closing line break: subject "a.b", reply "r" and
  // payload "hello" give "PUB a.b r 5", then "hello".
  head += " " + std::to_string(payload.size()) + "\r\n";
  if (!sendAll(head) || !sendAll(payload) || !sendAll("\r\n")) return "connection lost";
  return verdict();
}

std::string NatsTestClient::Subscribe(std::string_view subject) {
  if (!sendAll("SUB " + std::string(subject) + " 1\r\n")) return "connection lost";
  return verdict();
}

NatsTestClient::Message NatsTestClient::NextMessage(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    std::string line = readLine(left);
    if (line.empty()) return {};
    if (!line.starts_with("MSG ")) continue;
    // "MSG <subject> <sid> [reply] <bytes>"
    std::vector<std::string> fields;
    // Starts at 4, past "MSG ". "MSG a.b 1 r 5" gives four fields, the third being the reply; "MSG
    // a.b 1 5" gives three and an empty reply.
    for (std::size_t at = 4; at < line.size();) {
      auto blank = line.find(' ', at);
      if (blank == std::string::npos) blank = line.size();
      fields.push_back(line.substr(at, blank - at));
      at = blank + 1;
    }
    if (fields.size() < 3) return {};
    Message m{fields[0], fields.size() == 4 ? fields[2] : std::string(), {}};
    std::size_t size = std::stoul(fields.back());
    // The payload is taken by count, as it may itself contain line breaks. For size 5 this waits
    // for 7 bytes, returns 5 and erases all 7, so the next line starts cleanly.
    while (buffer_.size() < size + 2) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return {};
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    m.payload = buffer_.substr(0, size);
    buffer_.erase(0, size + 2);
    return m;
  }
}

}  // namespace velto::testing
