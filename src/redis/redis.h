// The node's one handle on its Redis server.
//
// Every key and channel name a caller gives is used on the server behind the
// configured key prefix, put directly in front of the name ("edge:" +
// "peers" is edge:peers); hash fields and values are never prefixed. The
// client is safe for concurrent use: commands run on a small pool of
// connections and a connection that failed is replaced on a later call.
// No operation retries, logs or wraps the error it reports.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "resp/client.h"
#include "resp/subscription.h"

namespace torvane::redis {

using Duration = resp::Duration;

// The time-out of a call given none (zero or less).
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

class RedisClient {
 public:
  // Connects to host:port with the password and database of cfg and checks
  // the server with PING within 5 s; throws "failed to connect to Redis: ..."
  // around the cause when that fails.
  explicit RedisClient(const config::RedisConfig& cfg);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The prefix followed by every part, without separators.
  std::string Key(std::initializer_list<std::string_view> parts) const;
  std::string Key(std::string_view name) const { return Key({name}); }

  // SET NX with the expiry: true when the key was set, false when it
  // already existed.
  bool SetNX(Duration timeout, std::string_view key, std::string_view value, Duration expiry);
  // SET; an expiry of zero stores the key without one.
  void Set(Duration timeout, std::string_view key, std::string_view value, Duration expiry);
  // GET; nullopt when the key does not exist.
  std::optional<std::string> Get(Duration timeout, std::string_view key);
  // One DEL naming every key.
  void Delete(Duration timeout, std::initializer_list<std::string_view> keys);
  void Delete(Duration timeout, const std::vector<std::string>& keys);
  void HSet(Duration timeout, std::string_view key, std::string_view field, std::string_view value);
  // HGET; nullopt when the hash or the field does not exist.
  std::optional<std::string> HGet(Duration timeout, std::string_view key, std::string_view field);
  // HGETALL; a hash that does not exist gives an empty map.
  std::map<std::string, std::string> HGetAll(Duration timeout, std::string_view key);
  // The fields whose name and value are each at most maxEntry bytes, up to
  // maxEntries of them and maxTotal bytes in all; the others are counted,
  // not read (their sizes are checked on the server).
  resp::BoundedHash HGetAllBounded(Duration timeout, std::string_view key, size_t maxEntry, size_t maxEntries,
                                   size_t maxTotal);
  // EVAL of a Lua script: the keys are prefixed like every key, the
  // arguments are passed as given. The script runs atomically on the
  // server; its error reply is thrown like any other.
  resp::Reply Eval(Duration timeout, std::string_view script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args);
  // PUBLISH on the prefixed channel; the number of receivers.
  long long Publish(Duration timeout, std::string_view channel, std::string_view message);
  // SUBSCRIBE to the prefixed channels on a connection of its own; returns
  // at once, and a failure shows later on the subscription (LastError).
  // Messages carry the channel name as the server knows it (prefix included).
  std::unique_ptr<resp::Subscription> Subscribe(std::initializer_list<std::string_view> channels);
  std::unique_ptr<resp::Subscription> Subscribe(const std::vector<std::string>& channels);

  // Closes the client's connections; later calls fail.
  void Close();

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  resp::Client client_;
};

}  // namespace torvane::redis
