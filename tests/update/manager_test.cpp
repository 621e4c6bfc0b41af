// The update manager on a real redis-server: an update that runs past its
// time limit is abandoned, reported as failed and gives its slot back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../support/redis_server.h"
#include "../support/temp_dir.h"
#include "base/json.h"
#include "log/logger.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "update/coordinator.h"
#include "update/manager.h"
#include "update/server.h"

namespace {

using namespace torvane;
using namespace std::chrono_literals;

// A source that takes the connection and never answers.
class SilentSource {
 public:
  SilentSource() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
  }
  ~SilentSource() { ::close(fd_); }
  std::string addr() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RedisConfig rc;
    rc.Host = redisServer.host();
    rc.Port = redisServer.port();
    redis = std::make_unique<redis::RedisClient>(rc);
    for (const char* name : {"edge-src", "edge-t"}) {
      redis->HSet(5s, "peers", name, base::Dump(redis::ToJson(redis::PeerInfo{"127.0.0.1", 7946, "eu", 0})));
    }
    redis::EdgeStatus src;
    src.Name = "edge-src";
    src.Version = "2.0.0";
    redis->Set(5s, "status:edge-src", base::Dump(redis::ToJson(src)), 60s);
  }

  update::UpdateState state(const std::string& sourceAddr) {
    update::UpdateState s;
    s.TargetVersion = "2.0.0";
    s.SourceEdge = "edge-src";
    s.SourceAddr = sourceAddr;
    s.SHA256 = std::string(64, 'a');
    s.BinarySize = 1000;
    s.UpdateOrder = {"edge-t"};
    return s;
  }

  std::unique_ptr<update::Manager> manager(std::chrono::milliseconds limit) {
    update::ManagerOptions o;
    o.edgeName = "edge-t";
    o.version = "1.0.0";
    o.apiPort = 8080;
    o.updateTimeout = limit;
    o.settings = [this] {
      config::UpdateConfig u;
      u.Enabled = true;
      u.StagingDir = dir.file("staging");
      u.BinaryPath = dir.file("varnholt-torvane");
      u.PublicKey = std::string(43, 'A') + "=";
      return u;
    };
    server =
        std::make_unique<update::Server>(dir.file("varnholt-torvane"), "1.0.0", redis.get(), logging::Logger::Nop());
    return std::make_unique<update::Manager>(std::move(o), redis.get(), nullptr, server.get(), logging::Logger::Nop());
  }

  torvane::testing::TempDir dir;
  torvane::testing::RedisServer redisServer;
  std::unique_ptr<redis::RedisClient> redis;
  std::unique_ptr<update::Server> server;
};

TEST_F(ManagerTest, AnUpdatePastItsTimeLimitFailsAndReleasesItsSlot) {
  SilentSource source;
  update::Coordinator src("edge-src", redis.get(), logging::Logger::Nop());
  ASSERT_TRUE(src.CreateUpdateState(state(source.addr())));

  auto mgr = manager(300ms);
  std::stop_source stop;
  mgr->checkForUpdates(stop.get_token());  // claims, downloads until the limit, reports

  auto st = *src.GetUpdateState();
  EXPECT_EQ(st.Failed, std::vector<std::string>{"edge-t"});
  EXPECT_EQ(st.CurrentSlot, 1);
  EXPECT_EQ(st.Status, "failed");
  auto edge = base::TryParse(redis->Get(5s, "update:edge:edge-t").value_or(""));
  ASSERT_TRUE(edge && edge->is_object());
  EXPECT_EQ(edge->value("status", ""), "failed");
  EXPECT_EQ(edge->value("error", "").rfind("update timed out after 300ms: ", 0), 0u) << edge->dump();
  // The node-wide lock is free again for the next update.
  std::unique_lock lock(update::NodeUpdateLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ManagerTest, AStopOfTheNodeIsNotReportedAsATimeOut) {
  SilentSource source;
  update::Coordinator src("edge-src", redis.get(), logging::Logger::Nop());
  ASSERT_TRUE(src.CreateUpdateState(state(source.addr())));

  auto mgr = manager(std::chrono::minutes(10));
  std::stop_source stop;
  std::jthread stopper([&] {
    // Stop once the claim is visible, i.e. while the download hangs.
    while (redis->Get(5s, "update:state").value_or("").find("in_progress") == std::string::npos)
      std::this_thread::yield();
    stop.request_stop();
  });
  mgr->checkForUpdates(stop.get_token());
  stopper.join();

  auto edge = base::TryParse(redis->Get(5s, "update:edge:edge-t").value_or(""));
  ASSERT_TRUE(edge && edge->is_object());
  EXPECT_EQ(edge->value("status", ""), "failed");
  EXPECT_EQ(edge->value("error", "").find("timed out"), std::string::npos) << edge->dump();
}

}  // namespace
