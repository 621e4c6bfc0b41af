#include "redis/redis.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "redis/records.h"

namespace torvane::redis {
namespace {

constexpr Duration kPingTimeout = std::chrono::seconds(5);

resp::Options optionsFrom(const config::RedisConfig& cfg) {
  // Checked here too: an edited configuration never passed the loader.
  if (cfg.Port < 1 || cfg.Port > 65535) {
    throw base::Error("failed to connect to Redis: invalid port " + std::to_string(cfg.Port));
  }
  if (cfg.DB < 0 || cfg.DB > std::numeric_limits<int32_t>::max()) {
    throw base::Error("failed to connect to Redis: invalid database number " + std::to_string(cfg.DB));
  }
  resp::Options o;
  o.host = cfg.Host;
  o.port = static_cast<int>(cfg.Port);
  o.password = cfg.Password;
  o.db = cfg.DB;
  o.dialTimeout = kPingTimeout;
  o.poolSize = 8;
  o.maxReplyBytes = kMaxReplyBytes;
  o.maxMessageBytes = kMaxCommandBytes;
  o.maxQueuedMessages = kMaxQueuedCommands;
  o.maxQueuedBytes = kMaxQueuedCommandBytes;
  return o;
}

Duration orDefault(Duration d) { return d > Duration::zero() ? d : kDefaultTimeout; }

}  // namespace

RedisClient::RedisClient(const config::RedisConfig& cfg) : prefix_(cfg.KeyPrefix), client_(optionsFrom(cfg)) {
  try {
    client_.Ping(kPingTimeout);
  } catch (const std::exception& e) {
    client_.Close();
    throw base::Error::Wrap("failed to connect to Redis", e);
  }
}

RedisClient::~RedisClient() = default;

std::string RedisClient::Key(std::initializer_list<std::string_view> parts) const {
  std::string out = prefix_;
  for (auto p : parts) out += p;
  return out;
}

bool RedisClient::SetNX(Duration timeout, std::string_view key, std::string_view value, Duration expiry) {
  return client_.SetNX(orDefault(timeout), Key(key), value, expiry);
}

resp::Reply RedisClient::Eval(Duration timeout, std::string_view script, const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.emplace_back("EVAL");
  cmd.emplace_back(script);
  cmd.push_back(std::to_string(keys.size()));
  for (const auto& k : keys) cmd.push_back(Key(k));
  for (const auto& a : args) cmd.push_back(a);
  return client_.Command(orDefault(timeout), std::span<const std::string>(cmd));
}

void RedisClient::Set(Duration timeout, std::string_view key, std::string_view value, Duration expiry) {
  client_.Set(orDefault(timeout), Key(key), value, expiry);
}

std::optional<std::string> RedisClient::Get(Duration timeout, std::string_view key) {
  return client_.Get(orDefault(timeout), Key(key));
}

void RedisClient::Delete(Duration timeout, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> full;
  for (auto k : keys) full.push_back(Key(k));
  client_.Del(orDefault(timeout), full);
}

void RedisClient::Delete(Duration timeout, const std::vector<std::string>& keys) {
  std::vector<std::string> full;
  for (const auto& k : keys) full.push_back(Key(k));
  client_.Del(orDefault(timeout), full);
}

void RedisClient::HSet(Duration timeout, std::string_view key, std::string_view field, std::string_view value) {
  client_.HSet(orDefault(timeout), Key(key), field, value);
}

std::optional<std::string> RedisClient::HGet(Duration timeout, std::string_view key, std::string_view field) {
  return client_.HGet(orDefault(timeout), Key(key), field);
}

std::map<std::string, std::string> RedisClient::HGetAll(Duration timeout, std::string_view key) {
  return client_.HGetAll(orDefault(timeout), Key(key));
}

resp::BoundedHash RedisClient::HGetAllBounded(Duration timeout, std::string_view key, size_t maxEntry,
                                              size_t maxEntries, size_t maxTotal) {
  return client_.HGetAllBounded(orDefault(timeout), Key(key), maxEntry, maxEntries, maxTotal);
}

long long RedisClient::Publish(Duration timeout, std::string_view channel, std::string_view message) {
  return client_.Publish(orDefault(timeout), Key(channel), message);
}

std::unique_ptr<resp::Subscription> RedisClient::Subscribe(std::initializer_list<std::string_view> channels) {
  std::vector<std::string> full;
  for (auto c : channels) full.push_back(Key(c));
  return client_.Subscribe(std::move(full));
}

std::unique_ptr<resp::Subscription> RedisClient::Subscribe(const std::vector<std::string>& channels) {
  std::vector<std::string> full;
  for (const auto& c : channels) full.push_back(Key(c));
  return client_.Subscribe(std::move(full));
}

void RedisClient::Close() { client_.Close(); }

}  // namespace torvane::redis
