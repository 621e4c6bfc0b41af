// The edge registry publisher and the command subscriber against a real
// redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../support/redis_server.h"
#include "../support/wide_json.h"
#include "base/clock.h"
#include "base/json.h"
#include "redis/publisher.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "redis/subscriber.h"

namespace torvane::redis {

struct SubscriberTestAccess {
  // Ends the stream of the subscription in use, as a closed one would.
  static bool endStream(Subscriber& s) {
    base::MutexLock lock(&s.subMu_);
    if (s.current_ == nullptr) return false;
    s.current_->Close();
    return true;
  }
};

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisServer;

config::RedisConfig configFor(const RedisServer& server, std::string prefix = "edge:") {
  config::RedisConfig cfg;
  cfg.Host = server.host();
  cfg.Port = server.port();
  cfg.DB = 5;
  cfg.KeyPrefix = std::move(prefix);
  return cfg;
}

// Without prefix, on the same database: the server's own view.
resp::Options rawOptions(const RedisServer& server) {
  resp::Options o;
  o.host = server.host();
  o.port = server.port();
  o.db = 5;
  return o;
}

struct Captured {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  std::string all() const {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(RegistryRecordsTest, PublicHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"edge1.example.net:8080", "edge1.example.net"},
      {"192.0.2.10", "192.0.2.10"},
      {"192.0.2.10:8080", "192.0.2.10"},
      {"[2001:db8::1]:8080", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"edge1.example.net", "edge1.example.net"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PublicHost(in), want) << in;
}

TEST(RegistryRecordsTest, CommandDecoding) {
  Command c =
      ParseCommand(R"({"action":"block","target_ip":"203.0.113.5","mode":"filter","source_ips":["198.51.100.1"],)"
                   R"("request_id":"r1","extra":{"ignored":true}})");
  EXPECT_EQ(c.Action, "block");
  EXPECT_EQ(c.TargetIP, "203.0.113.5");
  EXPECT_EQ(c.Mode, "filter");
  EXPECT_EQ(c.SourceIPs, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(c.RequestID, "r1");
  EXPECT_EQ(c.Timestamp, 0);

  Command empty = ParseCommand(R"({"action":null,"timestamp":1700000000})");
  EXPECT_EQ(empty.Action, "");
  EXPECT_EQ(empty.Timestamp, 1700000000);

  for (const char* bad : {"not json", "[1,2]", "\"block\"", R"({"action":5})", R"({"source_ips":"198.51.100.1"})",
                          R"({"source_ips":[1]})", R"({"timestamp":1.5})", R"({"timestamp":"now"})"}) {
    EXPECT_THROW(ParseCommand(bad), base::Error) << bad;
  }
}

TEST(RegistryRecordsTest, LogTextIsBounded) {
  EXPECT_EQ(LogText("short"), "short");
  std::string big(10000, 'x');
  std::string cut = LogText(big);
  EXPECT_LT(cut.size(), 300u);
  EXPECT_THAT(cut, HasSubstr("(10000 bytes)"));
}

class PublisherTest : public ::testing::Test {
 protected:
  RedisServer server_;
  RedisClient client_{configFor(server_)};
  resp::Client raw_{rawOptions(server_)};
  base::ManualClock clock_;
  Captured log_;
};

TEST_F(PublisherTest, RegistryEntryAtStartAndStatusEveryPeriodWithExpiry) {
  Publisher pub(client_, log_.logger(), "edge-1", "eu-west", "1.2.3", 9090, "edge1.example.net:8080", clock_);
  pub.SetStatusProviders([] { return int64_t{3}; }, [] { return true; });
  pub.Start();

  auto entry = raw_.HGet(5s, "edge:peers", "edge-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, R"({"host":"edge1.example.net","port":9090,"region":"eu-west","last_seen":)" +
                        std::to_string(base::UnixSeconds(clock_.Now())) + "}");
  // The first status write comes one period after the start.
  EXPECT_FALSE(raw_.Get(5s, "edge:status:edge-1"));

  clock_.Advance(std::chrono::milliseconds(95700));
  pub.publishStatus();
  pub.refreshPeer();
  auto status = raw_.Get(5s, "edge:status:edge-1");
  ASSERT_TRUE(status);
  const std::string now = std::to_string(base::UnixSeconds(clock_.Now()));
  EXPECT_EQ(*status, R"({"name":"edge-1","region":"eu-west","online":true,"active_blocks":3,)"
                     R"("router_connected":true,"uptime":95,"version":"1.2.3","last_seen":)" +
                         now + "}");
  auto ttl = raw_.Command(5s, {"PTTL", "edge:status:edge-1"});
  EXPECT_GT(ttl.integer, 0);
  EXPECT_LE(ttl.integer, 30000);
  EXPECT_THAT(*raw_.HGet(5s, "edge:peers", "edge-1"), HasSubstr("\"last_seen\":" + now + "}"));
  pub.Stop();
  // The entry stays after the stop.
  EXPECT_TRUE(raw_.HGet(5s, "edge:peers", "edge-1"));
}

TEST_F(PublisherTest, MissingProvidersAndAddressesReportEmptyValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"192.0.2.10", "192.0.2.10"}, {"[2001:db8::1]:8080", "2001:db8::1"}};
  for (const auto& [addr, host] : cases) {
    Publisher pub(client_, log_.logger(), "edge-2", "default", "v", 9191, addr, clock_);
    pub.registerPeer();
    auto info = PeerInfoFromJson(*raw_.HGet(5s, "edge:peers", "edge-2"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Host, host);
    EXPECT_EQ(info->Port, 9191);
    EXPECT_EQ(pub.status().ActiveBlocks, 0);
    EXPECT_FALSE(pub.status().RouterConnected);
  }
}

TEST_F(PublisherTest, PublishTaskWritesOnItsPeriodAndRedisFailuresAreLogged) {
  Publisher pub(client_, log_.logger(), "edge-3", "default", "v", 9090, "", clock_, PublisherTiming{50ms, 30s});
  pub.Start();
  ASSERT_TRUE(waitFor([&] { return raw_.Get(5s, "edge:status:edge-3").has_value(); }));
  pub.Stop();

  server_.Stop();
  pub.publishStatus();
  pub.refreshPeer();  // quiet
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Failed to publish status to Redis\""));
  size_t errors = 0;
  for (const auto& l : log_.lines) errors += l.find("\"level\":\"error\"") != std::string::npos;
  EXPECT_EQ(errors, 1u);
}

// Collects commands as the handler sees them.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Command> got;
  CommandHandler handler() {
    return [this](const Command& c) {
      std::lock_guard lock(mu);
      got.push_back(c);
      cv.notify_all();
    };
  }
  bool waitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return got.size() >= n; });
  }
};

class SubscriberTest : public ::testing::Test {
 protected:
  long long subscribers() {
    try {
      auto r = raw_.Command(2s, {"PUBSUB", "NUMSUB", "edge:commands"});
      return r.elements.size() == 2 ? r.elements[1].integer : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  RedisServer server_;
  RedisClient client_{configFor(server_)};
  resp::Client raw_{rawOptions(server_)};
  Captured log_;
  Inbox inbox_;
};

TEST_F(SubscriberTest, InitialStateReadsBothHashes) {
  Subscriber sub(client_, log_.logger());
  InitialState none = sub.PullInitialState();
  ASSERT_TRUE(none.Blocks && none.Protection);
  EXPECT_TRUE(none.Blocks->empty());
  EXPECT_FALSE(none.Error);
  EXPECT_THAT(log_.all(),
              HasSubstr("\"msg\":\"Pulled initial state from Redis\",\"blocks\":0,\"protection_modes\":0}"));

  raw_.HSet(5s, "edge:blocks", "203.0.113.1", "x");
  raw_.HSet(5s, "edge:blocks", "203.0.113.2", "y");
  raw_.HSet(5s, "edge:protection", "203.0.113.0/24", "standard");
  InitialState st = sub.PullInitialState();
  ASSERT_TRUE(st.Blocks && st.Protection);
  EXPECT_EQ(st.Blocks->size(), 2u);
  EXPECT_EQ(st.Protection->at("203.0.113.0/24"), "standard");
}

TEST_F(SubscriberTest, InitialStateFailures) {
  Subscriber sub(client_, log_.logger());
  // A string where a hash belongs: the server refuses HGETALL.
  raw_.Set(5s, "edge:protection", "not a hash", {});
  InitialState onlyBlocks = sub.PullInitialState();
  EXPECT_TRUE(onlyBlocks.Blocks);
  EXPECT_FALSE(onlyBlocks.Protection);
  EXPECT_TRUE(onlyBlocks.Error);
  EXPECT_THAT(log_.all(), HasSubstr("Failed to pull initial protection modes from Redis"));

  raw_.Set(5s, "edge:blocks", "not a hash", {});
  InitialState nothing = sub.PullInitialState();
  EXPECT_FALSE(nothing.Blocks);
  EXPECT_FALSE(nothing.Protection);
  EXPECT_TRUE(nothing.Error);
  EXPECT_THAT(log_.all(), HasSubstr("Failed to pull initial blocks from Redis"));
}

TEST_F(SubscriberTest, MalformedCommandIsLoggedCutAndSkipped) {
  Subscriber sub(client_, log_.logger());
  sub.SetHandler(inbox_.handler());
  sub.Start();
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));

  // Long enough to be cut in the log, short enough to be read as a command.
  const std::string huge = "{not json " + std::string(kMaxCommandBytes - 10, 'x');
  client_.Publish(5s, "commands", huge);
  client_.Publish(5s, "commands",
                  R"({"action":"block","target_ip":"203.0.113.5","mode":"filter","source_ips":["198.51.100.1"],)"
                  R"("request_id":"r1"})");
  ASSERT_TRUE(inbox_.waitCount(1));
  sub.Stop();

  ASSERT_EQ(inbox_.got.size(), 1u);
  const Command& c = inbox_.got[0];
  EXPECT_EQ(c.Action, "block");
  EXPECT_EQ(c.TargetIP, "203.0.113.5");
  EXPECT_EQ(c.Mode, "filter");
  EXPECT_EQ(c.SourceIPs, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(c.RequestID, "r1");
  EXPECT_EQ(c.Timestamp, 0);
  EXPECT_EQ(sub.Malformed(), 1u);
  EXPECT_EQ(sub.Received(), 1u);

  const std::string out = log_.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis subscriber started, listening for commands\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Failed to unmarshal command\""));
  EXPECT_THAT(out, HasSubstr("(" + std::to_string(kMaxCommandBytes) + " bytes)"));
  EXPECT_THAT(out, Not(HasSubstr(std::string(1000, 'x'))));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Received command from Redis\",\"action\":\"block\",\"target_ip\":"
                             "\"203.0.113.5\",\"mode\":\"filter\",\"request_id\":\"r1\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis subscriber stopped\""));
}

TEST_F(SubscriberTest, CommandsStillArriveAfterTheServerRestarts) {
  Subscriber sub(client_, log_.logger());
  sub.SetHandler(inbox_.handler());
  sub.Start();
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));
  client_.Publish(5s, "commands", R"({"action":"unblock","target_ip":"203.0.113.5","request_id":"before"})");
  ASSERT_TRUE(inbox_.waitCount(1));

  server_.Restart();
  // The restarted server knows no subscriber until the subscription is back.
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }, 60s)) << log_.all();
  // The pool's connections died with the server; the first call may fail.
  ASSERT_TRUE(waitFor([&] {
    try {
      return client_.Publish(5s, "commands",
                             R"({"action":"unblock","target_ip":"203.0.113.5","request_id":"after"})") == 1;
    } catch (const std::exception&) {
      return false;
    }
  }));
  ASSERT_TRUE(inbox_.waitCount(2));
  sub.Stop();
  EXPECT_EQ(inbox_.got[1].RequestID, "after");
}

TEST_F(SubscriberTest, AnEndedStreamIsFollowedByANewSubscription) {
  Subscriber sub(client_, log_.logger(), SubscriberTiming{10ms, 40ms});
  sub.SetHandler(inbox_.handler());
  sub.Start();
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));
  ASSERT_TRUE(SubscriberTestAccess::endStream(sub));
  ASSERT_TRUE(waitFor([&] { return sub.Subscribes() >= 2 && subscribers() == 1; })) << log_.all();
  client_.Publish(5s, "commands", R"({"action":"unblock","target_ip":"203.0.113.5","request_id":"again"})");
  ASSERT_TRUE(inbox_.waitCount(1));
  sub.Stop();
  EXPECT_EQ(inbox_.got[0].RequestID, "again");
  const std::string out = log_.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis subscription channel closed\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis subscriber subscribed again, listening for commands\""));
}

TEST_F(SubscriberTest, AHandlerFailureIsLoggedAndTheNextCommandHandled) {
  Subscriber sub(client_, log_.logger());
  int calls = 0;
  sub.SetHandler([&](const Command& c) {
    ++calls;
    if (c.RequestID == "bad") throw base::Error("boom");
  });
  sub.handlePayload(R"({"action":"block","request_id":"bad"})");
  sub.handlePayload(R"({"action":"block","request_id":"good"})");
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Command handler failed\""));
}

// Commands that find the queue full are counted and logged, not lost unseen.
TEST_F(SubscriberTest, CommandsDroppedOnAFullQueueAreCountedAndLogged) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<bool> holding{false};
  Subscriber sub(client_, log_.logger());
  sub.SetHandler([&](const Command&) {
    holding.store(true);
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
  });
  sub.Start();
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));

  const std::string cmd = R"({"action":"set_protection","target_ip":"203.0.113.5"})";
  client_.Publish(5s, "commands", cmd);
  ASSERT_TRUE(waitFor([&] { return holding.load(); }));
  constexpr size_t kOver = 2000;
  const size_t total = 1 + kMaxQueuedCommands + kOver;
  for (size_t i = 1; i < total; ++i) client_.Publish(5s, "commands", cmd);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(waitFor([&] { return sub.Received() + sub.Dropped() == total; }, 60s))
      << sub.Received() << " + " << sub.Dropped();
  sub.Stop();
  // Every command is either handled or counted. How many find the queue
  // full depends on how far the subscription had read when the gate opened:
  // at most the commands past the queue's room.
  EXPECT_GT(sub.Dropped(), 0u);
  EXPECT_LE(sub.Dropped(), kOver);
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Redis command queue full - commands dropped\""));
}

// Commands of 8 MiB are skipped as they stream past and counted; the
// subscription stays up and the commands between them are handled in order.
TEST_F(SubscriberTest, OversizedCommandsAreSkippedAndCounted) {
  Subscriber sub(client_, log_.logger());
  sub.SetHandler(inbox_.handler());
  sub.Start();
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));

  constexpr int kBig = 25;
  std::string big = R"({"action":"block","target_ip":"203.0.113.66","request_id":")";
  big.resize(8 << 20, 'x');
  big += "\"}";
  for (int i = 0; i < kBig; ++i) {
    // One at a time, so the server never queues them for a slow reader.
    ASSERT_EQ(client_.Publish(5s, "commands", big), 1);
    client_.Publish(5s, "commands", R"({"action":"unblock","request_id":"r)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(inbox_.waitCount(i + 1));
  }
  ASSERT_TRUE(waitFor([&] { return sub.Oversized() == kBig; }));
  sub.Stop();

  ASSERT_EQ(inbox_.got.size(), static_cast<size_t>(kBig));
  for (int i = 0; i < kBig; ++i) EXPECT_EQ(inbox_.got[i].RequestID, "r" + std::to_string(i));
  EXPECT_EQ(sub.Oversized(), static_cast<uint64_t>(kBig));
  EXPECT_EQ(sub.Malformed(), 0u);
  EXPECT_EQ(sub.Dropped(), 0u);
  EXPECT_EQ(sub.Subscribes(), 1u);
  const std::string out = log_.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis commands too large - skipped\""));
  EXPECT_THAT(out, Not(HasSubstr("connection lost")));
  EXPECT_THAT(out, Not(HasSubstr("203.0.113.66")));
}

}  // namespace
}  // namespace torvane::redis

namespace torvane::redis {
namespace {

// A command or registry value of 200,000 members decodes in time linear in
// its size; the members nobody reads are ignored.
TEST(RegistryRecordsTest, ValuesOfManyMembersDecode) {
  using torvane::testing::kWideMembers;
  using torvane::testing::WideJsonObject;
  Command c = ParseCommand(WideJsonObject(kWideMembers, R"("action":"block","target_ip":"203.0.113.5",)"));
  EXPECT_EQ(c.Action, "block");
  EXPECT_EQ(c.TargetIP, "203.0.113.5");
  auto p = PeerInfoFromJson(WideJsonObject(kWideMembers, R"("host":"edge-b.example","port":8080,)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host, "edge-b.example");
  EXPECT_EQ(p->Port, 8080);
}

}  // namespace
}  // namespace torvane::redis
