// The executable server admits registered edges by their registry host
// only, and serves what was fixed at start.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "../support/redis_server.h"
#include "../support/temp_dir.h"
#include "base/json.h"
#include "http/router.h"
#include "log/logger.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "update/server.h"
#include "update/signature.h"

namespace {

using namespace torvane;

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RedisConfig rc;
    rc.Host = redisServer.host();
    rc.Port = redisServer.port();
    redis = std::make_unique<redis::RedisClient>(rc);
    std::ofstream(dir.file("torvane")) << "#!/bin/sh\necho v\n";
    server =
        std::make_unique<update::Server>(dir.file("torvane"), "1.2.0-3-gabcdef0", redis.get(), logging::Logger::Nop());
    auto g = router.Group("/internal");
    server->RegisterRoutes(g);
  }

  void registerEdge(const std::string& name, const std::string& host) {
    redis::PeerInfo p;
    p.Host = host;
    p.Port = 9090;
    redis->HSet(std::chrono::seconds(5), "peers", name, redis::ToJson(p).dump());
  }

  http::ServerResponse get(const std::string& path, const std::string& remote,
                           std::vector<std::pair<std::string, std::string>> header = {}) {
    http::ServerRequest req;
    req.Method = "GET";
    req.Path = path;
    req.RemoteAddr = remote;
    req.Header = std::move(header);
    http::ServerResponse res;
    router.Serve(req, res);
    return res;
  }

  torvane::testing::TempDir dir;
  torvane::testing::RedisServer redisServer;
  std::unique_ptr<redis::RedisClient> redis;
  std::unique_ptr<update::Server> server;
  http::Router router;
};

TEST_F(UpdateServerTest, AdmitsOnlyRegistryHosts) {
  registerEdge("edge-a", "192.0.2.10");
  registerEdge("edge-b", "2001:db8::5");
  registerEdge("edge-c", "edge-c.example.net");  // a name never admits anyone
  struct Case {
    const char* remote;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  } cases[] = {
      {"192.0.2.10", {}, 200},
      {"2001:db8:0:0::5", {}, 200},
      {"192.0.2.11", {}, 403},
      {"192.0.2.11", {{"X-Forwarded-For", "192.0.2.10"}, {"X-Real-IP", "192.0.2.10"}}, 403},
      {"127.0.0.1", {}, 403},
      {"::1", {}, 403},
      {"edge-c.example.net", {}, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/internal/update/binary", "/internal/update/metadata"}) {
      SCOPED_TRACE(std::string(c.remote) + " " + path);
      auto res = get(path, c.remote, c.header);
      EXPECT_EQ(res.Status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(base::Json::parse(res.Body), base::Json::parse(R"({"error":"unknown peer"})"));
      }
    }
  }
  EXPECT_EQ(get("/internal/update/binary", "192.0.2.10").Body, "#!/bin/sh\necho v\n");
}

TEST_F(UpdateServerTest, RefusesEveryoneWhenTheRegistryCannotBeRead) {
  registerEdge("edge-a", "192.0.2.10");
  redisServer.Stop();
  EXPECT_EQ(get("/internal/update/binary", "192.0.2.10").Status, 403);
  EXPECT_EQ(get("/internal/update/metadata", "127.0.0.1").Status, 403);
}

TEST_F(UpdateServerTest, MetadataIsComputedOnceAndSignatureServedBeside) {
  registerEdge("edge-a", "127.0.0.1");
  auto want = update::DigestFile(dir.file("torvane"));
  auto res = get("/internal/update/metadata", "127.0.0.1");
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"version":"1.2.0-3-gabcdef0","sha256":")" + want.sha256 + R"(","size":)" +
                          std::to_string(want.size) + "}");
  // A file replaced after the first computation does not change the record.
  std::ofstream(dir.file("torvane")) << "changed";
  EXPECT_EQ(server->GetMetadata().SHA256, want.sha256);

  EXPECT_EQ(get("/internal/update/signature", "127.0.0.1").Status, 404);
  update::WriteSignatureFile(dir.file("torvane"), "c2ln");
  res = get("/internal/update/signature", "127.0.0.1");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"signature":"c2ln"})");
}

TEST_F(UpdateServerTest, MissingFileIs404AndUncachedFailure) {
  registerEdge("edge-a", "127.0.0.1");
  std::filesystem::remove(dir.file("torvane"));
  EXPECT_EQ(get("/internal/update/binary", "127.0.0.1").Status, 404);
  auto res = get("/internal/update/metadata", "127.0.0.1");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, R"({"error":"failed to compute metadata"})");
  std::ofstream(dir.file("torvane")) << "back";
  EXPECT_EQ(get("/internal/update/metadata", "127.0.0.1").Status, 200);
}

}  // namespace
