#pragma once
// The router of a single node: a map from user to connection, split into shards by the hash of
// the user key, each behind its own reader-writer lock, so lookups for different pairs do not
// wait on each other and sign-ins lock one shard only.
#include <array>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "server/relay/router.hpp"

namespace velto::server {

class LocalRouter final : public Router {
 public:
  Client Bind(const std::string& userKey, Client client) override;
  bool Unbind(const std::string& userKey, const ClientState* client) override;
  Client Find(const std::string& userKey) const override;
  bool IsOnline(const std::string& userKey) const override;
  void Send(const std::string& userKey, std::string frame, std::function<void(bool)> done) override;
  void SendOrGiveBack(const std::string& userKey, std::string frame,
                      std::function<void(std::string)> unsent) override;
  void ForEach(const std::function<void(const Client&)>& f) const override;

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Client> clients;
  };
  Shard& shardOf(const std::string& userKey) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace velto::server
