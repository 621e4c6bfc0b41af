// The start step of self-update on a running node: the executable server
// and the update manager are built only with update.enabled, a Redis client
// and a valid release key; the server answers under "/internal" through the
// node's own API listener, to registry hosts only.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "../support/redis_server.h"
#include "api/server.h"
#include "base/json.h"
#include "config/store.h"
#include "http/client.h"
#include "orchestrator/orchestrator.h"
#include "redis/records.h"
#include "resp/client.h"
#include "steps_support.h"
#include "update/signature.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;

// Searched for as a substring of the captured lines, so it must match the node's wording exactly.
// A count of 0 alone would also hold if the wording changed; the test that expects 1 guards
// against that.
constexpr const char* kStaysOff = "Self-update stays off: update.public_key is not set to a valid Ed25519 public key";
// Any 32 bytes decode to an Ed25519 public key.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Runs one standalone node at a time against a Redis server and a release file that last for the
// whole test, so a test can stop the node and start another with different settings.
class UpdateStep : public ::testing::Test {
 protected:
  void start(bool enabled, const std::string& key, bool withRedis = true) {
    binary = dir.file("varnholt-torvane");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the signature is written beside them.
    std::ofstream(binary) << "release bytes";
    // The 9.9.9 differs on purpose from the 1.2.3 the node is started with: the metadata check
    // expects 1.2.3, so it shows which of the two is served.
    update::WriteSignatureFile(binary, "c2lnbmF0dXJl", "9.9.9");
    auto cfg = steps::nodeConfig(dir, "update-edge");
    cfg->Detection.Enabled = false;
    cfg->Redis.Enabled = withRedis;
    // Filled in even when Redis is disabled, so that the Enabled flag alone decides whether the
    // node uses it.
    cfg->Redis.Host = redisServer.host();
    cfg->Redis.Port = redisServer.port();
    cfg->Redis.DB = 0;
    cfg->Update.Enabled = enabled;
    cfg->Update.PublicKey = key;
    cfg->Update.BinaryPath = binary;
    cfg->Update.StagingDir = dir.file("staging");
    store = std::make_shared<config::Store>(*cfg);
    node = std::make_unique<Orchestrator>("standalone", store, log.logger(), "1.2.3", "");
    node->Start();
    // The API port is picked by the system, so get() can only ask for it once the listener is up.
    ASSERT_TRUE(node->apiServer() && node->apiServer()->WaitListening(30s));
  }
  void TearDown() override {
    // Null when the test has already reset the node itself.
    if (node) node->Stop();
  }

  http::Response get(const std::string& path, http::Headers headers = {}) {
    http::Request req;
    req.URL = "http://127.0.0.1:" + std::to_string(node->apiServer()->Port()) + path;
    req.Header = std::move(headers);
    req.Timeout = 30s;
    return http::Client().Do(req);
  }

  // Writes the registry entry straight into Redis with a client of its own, so it works whatever
  // the node under test has built.
  void registerPeer(const std::string& name, const std::string& host) {
    resp::Options o;
    o.host = redisServer.host();
    o.port = redisServer.port();
    resp::Client c(o);
    c.HSet(5s, "edge:peers", name, base::Dump(redis::ToJson(redis::PeerInfo{host, 7946, "eu", 0})));
  }

  // Members are destroyed in reverse order: the node goes first, while the log its logger writes
  // to, the Redis server and the directory still exist.
  testing::TempDir dir;
  testing::RedisServer redisServer;
  steps::Captured log;
  std::string binary;
  std::shared_ptr<config::Store> store;
  std::unique_ptr<Orchestrator> node;
};

TEST_F(UpdateStep, WithAKeyTheServerAnswersRegistryHostsOnlyThroughTheAPIListener) {
  start(true, kKey);
  ASSERT_TRUE(steps::waitFor([&] { return log.count("\"msg\":\"Update manager started\"") == 1; })) << log.dump();
  EXPECT_EQ(log.count(kStaysOff), 0);

  // Loopback is no pass, and neither is a forwarded-for header naming a
  // registered host.
  registerPeer("edge-far", "192.0.2.7");
  // A 403 here, unlike the 404 of the tests below, also shows that the routes exist.
  for (const auto& path : {"/internal/update/metadata", "/internal/update/binary", "/internal/update/signature"}) {
    auto r = get(path, {{"X-Forwarded-For", "192.0.2.7"}, {"X-Real-IP", "192.0.2.7"}});
    EXPECT_EQ(r.StatusCode, 403) << path;
    EXPECT_EQ(base::TryParse(r.Body).value_or(base::Json()), base::Json({{"error", "unknown peer"}})) << r.Body;
  }

  // The caller's address is now in the registry, and that is the only change between the 403 above
  // and the 200 below; the running node picks it up without a restart.
  registerPeer("edge-near", "127.0.0.1");
  auto meta = get("/internal/update/metadata");
  ASSERT_EQ(meta.StatusCode, 200) << meta.Body;
  // Computed from the file on disk; "release bytes" gives a size of 13.
  auto digest = update::DigestFile(binary);
  EXPECT_EQ(base::TryParse(meta.Body).value_or(base::Json()),
            base::Json({{"version", "1.2.3"}, {"sha256", digest.sha256}, {"size", digest.size}}));
  auto bin = get("/internal/update/binary");
  EXPECT_EQ(bin.StatusCode, 200);
  EXPECT_EQ(bin.Body, "release bytes");
  auto sig = get("/internal/update/signature");
  EXPECT_EQ(sig.StatusCode, 200);
  EXPECT_EQ(base::TryParse(sig.Body).value_or(base::Json()), base::Json({{"signature", "c2lnbmF0dXJl"}}));
  // Neither an API key nor a session is asked for, and the rest of the API
  // still asks for its key.
  EXPECT_EQ(get("/api/v1/status").StatusCode, 401);
}

TEST_F(UpdateStep, WithoutAValidKeySelfUpdateStaysOff) {
  // The second value has 12 base64 characters, which carry at most 9 bytes, short of the 32 a key
  // needs.
  for (const std::string key : {"", "bm90IGEga2V5"}) {
    SCOPED_TRACE(key);
    start(true, key);
    EXPECT_EQ(log.count(kStaysOff), 1) << log.dump();
    EXPECT_EQ(log.count("\"msg\":\"Update manager started\""), 0);
    // With the caller registered, a 404 can only mean that the route is absent, not that the host
    // was turned away.
    registerPeer("edge-near", "127.0.0.1");
    EXPECT_EQ(get("/internal/update/metadata").StatusCode, 404);
    node->Stop();
    node.reset();
    // Without this the second round would count the first round's line too. The lines are cleared
    // without their mutex, so the node that writes them has to be gone first.
    log.lines.clear();
  }
}

TEST_F(UpdateStep, OffOrWithoutRedisNothingIsBuilt) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Each round lacks exactly one condition: first update is off with Redis on, then update is on
    // with Redis off. The key is valid in both, so the warning about it must not appear either.
    start(enabled, kKey, /*withRedis=*/!enabled);
    EXPECT_EQ(log.count("\"msg\":\"Update manager started\""), 0) << log.dump();
    EXPECT_EQ(log.count(kStaysOff), 0);
    EXPECT_EQ(get("/internal/update/metadata").StatusCode, 404);
    node->Stop();
    node.reset();
    log.lines.clear();
  }
}

}  // namespace
}  // namespace torvane::orchestrator
