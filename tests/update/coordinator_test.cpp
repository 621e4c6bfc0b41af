// The rolling update's shared state on a real redis-server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/redis_server.h"
#include "base/error.h"
#include "log/logger.h"
#include "redis/redis.h"
#include "update/coordinator.h"

namespace {

using namespace torvane;
using update::Coordinator;
using update::UpdateState;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RedisConfig rc;
    rc.Host = redisServer.host();
    rc.Port = redisServer.port();
    redis = std::make_unique<redis::RedisClient>(rc);
  }
  Coordinator edge(const std::string& name) { return Coordinator(name, redis.get(), logging::Logger::Nop()); }
  UpdateState state(std::vector<std::string> order, int64_t width) {
    UpdateState s;
    s.TargetVersion = "1.1.0";
    s.SourceEdge = "src";
    s.SourceAddr = "http://192.0.2.1:8080";
    s.SHA256 = std::string(64, 'a');
    s.BinarySize = 100;
    s.UpdateOrder = std::move(order);
    s.MaxConcurrent = width;
    return s;
  }

  torvane::testing::RedisServer redisServer;
  std::unique_ptr<redis::RedisClient> redis;
};

TEST_F(CoordinatorTest, EdgesUpdateOneAfterAnotherInOrder) {
  auto src = edge("src");
  ASSERT_TRUE(src.CreateUpdateState(state({"a", "b", "c"}, 1)));
  EXPECT_FALSE(edge("other").CreateUpdateState(state({"a"}, 1)));  // the lock holds
  auto a = edge("a"), b = edge("b"), c = edge("c");

  EXPECT_FALSE(b.ClaimSlot());
  EXPECT_FALSE(b.ReportSuccess());  // no claim, no report
  EXPECT_TRUE(a.ClaimSlot());
  EXPECT_FALSE(a.ClaimSlot());
  EXPECT_EQ(src.GetUpdateState()->Status, "in_progress");
  EXPECT_TRUE(a.ReportSuccess());
  EXPECT_FALSE(a.ReportSuccess());  // once only
  EXPECT_EQ(src.GetUpdateState()->CurrentSlot, 1);

  EXPECT_FALSE(c.ClaimSlot());
  EXPECT_TRUE(b.ClaimSlot());
  EXPECT_TRUE(b.ReportFailure("SHA-256 mismatch"));
  EXPECT_TRUE(c.ClaimSlot());
  EXPECT_TRUE(c.ReportSuccess());

  auto st = *src.GetUpdateState();
  EXPECT_EQ(st.Status, "completed");
  EXPECT_EQ(st.Completed, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(st.Failed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(st.CurrentSlot, 3);
  auto bStatus = base::Parse(redis->Get(std::chrono::seconds(1), "update:edge:b").value_or(""));
  EXPECT_EQ(bStatus["status"], "failed");
  EXPECT_EQ(bStatus["error"], "SHA-256 mismatch");

  // An ended state is replaced once the lock is gone.
  redis->Delete(std::chrono::seconds(1), {"update:lock"});
  EXPECT_TRUE(src.CreateUpdateState(state({"b"}, 1)));
  EXPECT_EQ(src.GetUpdateState()->Completed.size(), 0u);
}

TEST_F(CoordinatorTest, ALiveStateIsNotReplacedAndAnEdgeOffTheOrderNeverClaims) {
  auto src = edge("src");
  ASSERT_TRUE(src.CreateUpdateState(state({"a"}, 1)));
  redis->Delete(std::chrono::seconds(1), {"update:lock"});
  EXPECT_FALSE(edge("src2").CreateUpdateState(state({"x"}, 1)));
  EXPECT_FALSE(redis->Get(std::chrono::seconds(1), "update:lock").has_value());  // removed again
  auto stranger = edge("z");
  EXPECT_FALSE(stranger.ClaimSlot());
  EXPECT_FALSE(stranger.ReportSuccess());
  EXPECT_EQ(src.GetUpdateState()->CurrentSlot, 0);
}

TEST_F(CoordinatorTest, ConcurrentClaimsNeverExceedTheWindow) {
  std::vector<std::string> order;
  for (int i = 0; i < 8; ++i) order.push_back("e" + std::to_string(i));
  ASSERT_TRUE(edge("src").CreateUpdateState(state(order, 2)));
  std::vector<int> claimed(order.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < order.size(); ++i) threads.emplace_back([&, i] { claimed[i] = edge(order[i]).ClaimSlot(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));

  // Reports that cross lose nothing.
  threads.clear();
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { edge(order[i]).ReportSuccess(); });
  for (auto& t : threads) t.join();
  auto st = *edge("src").GetUpdateState();
  EXPECT_EQ(st.Completed.size(), 2u);
  EXPECT_EQ(st.CurrentSlot, 2);
}

TEST_F(CoordinatorTest, NoStateIsAnEmptyAnswerAndAFailedReadIsAnError) {
  auto src = edge("src");
  EXPECT_FALSE(src.GetUpdateState().has_value());

  redis->Set(std::chrono::seconds(1), "update:state", "not json", std::chrono::seconds(60));
  try {
    src.GetUpdateState();
    ADD_FAILURE() << "read a state from text that is none";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text().rfind("unmarshal update state: ", 0), 0u) << e.Text();
  }
  // An unreadable state does not hold back a new one.
  ASSERT_TRUE(src.CreateUpdateState(state({"a"}, 1)));
  EXPECT_EQ(src.GetUpdateState()->Status, "pending");

  // Redis away: an error, never "no update".
  redisServer.Stop();
  try {
    auto st = src.GetUpdateState();
    ADD_FAILURE() << "answered " << (st ? "a state" : "no state") << " without Redis";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text().rfind("get update state: ", 0), 0u) << e.Text();
  }
  EXPECT_THROW(src.CreateUpdateState(state({"a"}, 1)), base::Error);
}

TEST_F(CoordinatorTest, ClaimWithoutStateFails) {
  try {
    edge("a").ClaimSlot();
    ADD_FAILURE() << "claimed";
  } catch (const base::Error& e) {
    EXPECT_NE(e.Text().find("claim edge slot"), std::string::npos) << e.Text();
  }
}

}  // namespace
