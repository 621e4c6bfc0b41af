#include "redis/redis.h"

#include <gtest/gtest.h>

#include <chrono>

#include "../support/redis_server.h"

namespace torvane::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

config::RedisConfig configFor(const RedisServer& server, std::string prefix = "edge:") {
  config::RedisConfig cfg;
  cfg.Host = server.host();
  cfg.Port = server.port();
  cfg.Password = server.password();
  cfg.DB = 5;
  cfg.KeyPrefix = std::move(prefix);
  return cfg;
}

// A client without prefix on the same database, to look at the server's keys.
resp::Client rawClient(const RedisServer& server, int64_t db = 5) {
  resp::Options o;
  o.host = server.host();
  o.port = server.port();
  o.password = server.password();
  o.db = db;
  return resp::Client(o);
}

class RedisClientTest : public ::testing::Test {
 protected:
  RedisServer server_;
};

TEST_F(RedisClientTest, PrefixGoesBeforeKeysButNotFields) {
  struct Case {
    std::string prefix;
    std::string serverKey;
  } cases[] = {{"edge:", "edge:peers"}, {"", "peers"}, {"edge", "edgepeers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix=" + c.prefix);
    RedisClient client(configFor(server_, c.prefix));
    EXPECT_EQ(client.Key("peers"), c.serverKey);
    client.HSet(1s, "peers", "edge-1", R"({"name":"edge-1"})");
    auto raw = rawClient(server_);
    EXPECT_EQ(raw.HGet(1s, c.serverKey, "edge-1"), R"({"name":"edge-1"})");
    EXPECT_EQ(client.HGet(1s, "peers", "edge-1"), R"({"name":"edge-1"})");
    raw.Command(1s, {"FLUSHDB"});
  }
  RedisClient client(configFor(server_));
  EXPECT_EQ(client.Key({"status:", "edge-1"}), "edge:status:edge-1");
  EXPECT_EQ(client.Key({"update:", "edge:", "e2"}), "edge:update:edge:e2");
}

TEST_F(RedisClientTest, StringCommandsAndExpiry) {
  RedisClient client(configFor(server_));
  auto raw = rawClient(server_);

  client.Set(1s, "status:edge-1", "up", 30s);
  EXPECT_EQ(client.Get(1s, "status:edge-1"), "up");
  long long ttl = raw.Command(1s, {"PTTL", "edge:status:edge-1"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 30000);

  client.Set(1s, "plain", "v", 0s);
  EXPECT_EQ(raw.Command(1s, {"PTTL", "edge:plain"}).integer, -1);  // no expiry

  // SET NX: a new key is set with its expiry; an existing one is left as it was.
  EXPECT_TRUE(client.SetNX(1s, "update:lock", "edge-1", 60s));
  EXPECT_FALSE(client.SetNX(1s, "update:lock", "edge-2", 5s));
  EXPECT_EQ(client.Get(1s, "update:lock"), "edge-1");
  EXPECT_GT(raw.Command(1s, {"PTTL", "edge:update:lock"}).integer, 5000);

  // One DEL names both prefixed keys; the unprefixed key of the same name stays.
  raw.Set(1s, "a", "unprefixed", 0ms);
  client.Set(1s, "a", "1", 0s);
  client.Set(1s, "b", "2", 0s);
  client.Delete(1s, {"a", "b"});
  EXPECT_FALSE(raw.Get(1s, "edge:a").has_value());
  EXPECT_FALSE(raw.Get(1s, "edge:b").has_value());
  EXPECT_EQ(raw.Get(1s, "a"), "unprefixed");
}

TEST_F(RedisClientTest, MissingKeysAndHashes) {
  RedisClient client(configFor(server_));
  EXPECT_EQ(client.Get(1s, "nothing"), std::nullopt);
  EXPECT_EQ(client.HGet(1s, "blocks", "10.0.0.1"), std::nullopt);  // no hash
  client.HSet(1s, "blocks", "10.0.0.2", "{}");
  EXPECT_EQ(client.HGet(1s, "blocks", "10.0.0.1"), std::nullopt);  // no field
  EXPECT_EQ(client.HGet(1s, "blocks", "10.0.0.2"), "{}");
  EXPECT_TRUE(client.HGetAll(1s, "protection").empty());
  auto all = client.HGetAll(1s, "blocks");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["10.0.0.2"], "{}");
}

TEST_F(RedisClientTest, SelectsTheConfiguredDatabase) {
  auto cfg = configFor(server_);
  cfg.DB = 3;
  RedisClient client(cfg);
  client.Set(1s, "k", "v", 0s);
  EXPECT_EQ(rawClient(server_, 3).Get(1s, "edge:k"), "v");
  EXPECT_FALSE(rawClient(server_, 0).Get(1s, "edge:k").has_value());
}

TEST_F(RedisClientTest, ConstructionFailsWhenTheServerCannotBeUsed) {
  // Refused connection.
  auto cfg = configFor(server_);
  server_.Stop();
  try {
    RedisClient client(cfg);
    FAIL() << "expected a failure";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "failed to connect to Redis");
    EXPECT_NE(e.Text().find("connection refused"), std::string::npos) << e.Text();
  }
}

TEST(RedisClientSettingsTest, APortOrDatabaseOutOfRangeIsRefusedBeforeDialling) {
  // 4294967297 would narrow to port 1.
  struct Case {
    int64_t port;
    int64_t db;
    const char* error;
  } cases[] = {
      {4294967297, 5, "failed to connect to Redis: invalid port 4294967297"},
      {0, 5, "failed to connect to Redis: invalid port 0"},
      {6379, -1, "failed to connect to Redis: invalid database number -1"},
      {6379, 4294967296, "failed to connect to Redis: invalid database number 4294967296"},
  };
  for (const auto& c : cases) {
    config::RedisConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = c.port;
    cfg.DB = c.db;
    try {
      RedisClient client(cfg);
      ADD_FAILURE() << "accepted port " << c.port << " db " << c.db;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

TEST(RedisClientAuthTest, PasswordIsSentAndAWrongOneRefused) {
  RedisServer server("s3cret-pass");
  auto cfg = configFor(server);
  RedisClient client(cfg);
  client.Set(1s, "k", "v", 0s);
  EXPECT_EQ(client.Get(1s, "k"), "v");

  cfg.Password = "wrong";
  EXPECT_THROW({ RedisClient bad(cfg); }, base::Error);
  cfg.Password = "";
  EXPECT_THROW({ RedisClient none(cfg); }, base::Error);
}

TEST_F(RedisClientTest, SubscriptionReceivesPublishedMessages) {
  RedisClient client(configFor(server_));
  auto sub = client.Subscribe({"commands"});
  ASSERT_TRUE(sub->WaitSubscriptions(1, 10s)) << sub->LastError().value_or("");

  // Published by an outside system on the server's channel name.
  auto raw = rawClient(server_);
  EXPECT_EQ(raw.Publish(1s, "edge:commands", R"({"action":"block"})"), 1);
  auto msg = sub->Receive(10000ms);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->channel, "edge:commands");
  EXPECT_EQ(msg->payload, R"({"action":"block"})");

  // The unprefixed channel is another channel.
  EXPECT_EQ(raw.Publish(1s, "commands", "x"), 0);
  EXPECT_EQ(client.Publish(1s, "commands", "second"), 1);
  msg = sub->Receive(10000ms);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, "second");

  sub->Close();
  EXPECT_FALSE(sub->Receive(10ms).has_value());
}

TEST_F(RedisClientTest, ResubscribesAndReconnectsAfterServerRestart) {
  RedisClient client(configFor(server_));
  auto sub = client.Subscribe({"commands"});
  ASSERT_TRUE(sub->WaitSubscriptions(1, 10s));
  client.Set(1s, "k", "before", 0s);

  server_.Restart();

  // The subscription dials again by itself and renews its channel.
  ASSERT_TRUE(sub->WaitSubscriptions(2, 20s)) << sub->LastError().value_or("");
  EXPECT_TRUE(sub->LastError().has_value());  // the lost connection was noted
  EXPECT_EQ(rawClient(server_).Publish(1s, "edge:commands", "after"), 1);
  auto msg = sub->Receive(10000ms);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, "after");

  // The pooled connection died with the server: the call that finds it fails
  // with the connection error, and the next one dials afresh.
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      client.Set(1s, "k", "after", 0s);
      break;
    } catch (const base::Error&) {
      ++failures;
    }
  }
  EXPECT_LE(failures, 1);
  EXPECT_EQ(client.Get(1s, "k"), "after");
}

}  // namespace
}  // namespace torvane::redis
