#pragma once
// Which connection each signed-in user is on. Routing goes through this interface so that a
// multi-node edition can answer for users signed in on other nodes; this one knows this process.
// Not thread-safe: the frame handler serialises its use.
#include <functional>
#include <string>
#include <unordered_map>

#include "server/client_state.hpp"

namespace velto::server {

class Router {
 public:
  virtual ~Router() = default;
  // Replaces any earlier connection of the user and returns it (null when there was none).
  virtual Client Bind(const std::string& userKey, Client client) = 0;
  // Removes the binding only when it still points at `client`.
  virtual bool Unbind(const std::string& userKey, const ClientState* client) = 0;
  // Null when the user is not signed in.
  virtual Client Find(const std::string& userKey) const = 0;
  virtual void ForEach(const std::function<void(const Client&)>& f) const = 0;
};

class LocalRouter final : public Router {
 public:
  Client Bind(const std::string& userKey, Client client) override;
  bool Unbind(const std::string& userKey, const ClientState* client) override;
  Client Find(const std::string& userKey) const override;
  void ForEach(const std::function<void(const Client&)>& f) const override;

 private:
  std::unordered_map<std::string, Client> clients_;
};

}  // namespace velto::server
