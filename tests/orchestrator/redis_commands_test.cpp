// The Redis registry, the command channel and the command and status
// handlers on a started orchestrator with its real stores, its real
// mitigation engine and a real redis-server (and, once, a real gobgpd).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orchestrator_access.h"
#include "../support/gobgpd.h"
#include "../support/redis_server.h"
#include "../support/refused_targets.h"
#include "../support/temp_dir.h"
#include "base/json.h"
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "peer/message.h"
#include "redis/publisher.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "redis/subscriber.h"
#include "storage/mitigations_db.h"
#include "api_listening.h"

namespace torvane::orchestrator {

namespace {

using namespace std::chrono_literals;
using A = OrchestratorTestAccess;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects log lines for the tests. Components log from their own threads while a test reads, so
// the sink and both readers take the mutex; it is mutable so that the const readers can lock it.
// The sink keeps a pointer to this object, which therefore has to outlive the orchestrator.
struct Captured {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // The lines are joined without a separator and returned as a copy, so matchers run on the text
  // after the lock is released.
  std::string all() const {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
  // Counts lines that contain the text, not occurrences: a comparison adds 0 or 1, however often
  // the text appears in its line.
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Polls every 20 ms on the steady clock, which changes to the system time don't affect. The
// condition is checked once more after the deadline, so one that came true during the last sleep
// still counts, and a limit of zero still gets one check.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The defaults describe the smallest order: no mode, no sources and the request ID "r1". The mode
// is passed on empty, so the handler's own choice for it can be tested.
redis::Command command(std::string action, std::string target, std::string mode = "",
                       std::vector<std::string> sources = {}, std::string requestID = "r1") {
  redis::Command c;
  c.Action = std::move(action);
  c.TargetIP = std::move(target);
  c.Mode = std::move(mode);
  c.SourceIPs = std::move(sources);
  c.RequestID = std::move(requestID);
  return c;
}

// Runs one orchestrator per test. Tests either call the command handler directly, where the
// outcome can be read on the next line, or publish through Redis, where another thread does the
// work and the test has to poll with waitFor().
class RedisCommandsTest : public ::testing::Test {
 protected:
  // Looks at redis_ at the moment of the call: a test that wants Redis must do redis_.emplace()
  // first, or the configuration comes out with Redis disabled.
  std::shared_ptr<config::Config> baseConfig(const std::string& name, const std::string& dbFile) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Edge.Name = name;
    cfg->Edge.Region = "eu-west";
    cfg->Edge.PublicAddr = name + ".example.net:8080";
    cfg->Database.Path = dir_.file(dbFile);
    // These prefixes decide which targets may be blocked. The tests take their good targets from
    // them, and an order for an address outside is refused.
    cfg->Network.Prefixes = {"203.0.113.0/24", "2001:db8::/32"};
    cfg->API.Port = 0;
    cfg->Redis.Enabled = redis_.has_value();
    if (redis_) {
      cfg->Redis.Host = redis_->host();
      cfg->Redis.Port = redis_->port();
    }
    return cfg;
  }
  // Returns void so that the ASSERT macros can be used. It also insists on a mitigation engine,
  // which the helpers below dereference without a check.
  void start(std::shared_ptr<config::Config> cfg, const std::string& mode = "standalone") {
    orch_ = std::make_unique<Orchestrator>(mode, std::move(cfg), log_.logger(), "test-version", "");
    orch_->Start();
    ASSERT_TRUE(steps::apiListening(*orch_));
    ASSERT_NE(orch_->mitigator(), nullptr);
  }
  // Runs after a failed ASSERT too, so the node is stopped before the fixture's members go away.
  // The check covers tests that end without an orchestrator.
  void TearDown() override {
    if (orch_) orch_->Stop();
  }

  // Returns a copy of the first active mitigation for the address. The comparison is on text, so
  // the address must be given in canonical form, such as 2001:db8::1.
  std::optional<models::MitigationAction> active(const std::string& ip) const {
    for (auto& m : orch_->mitigator()->GetActiveMitigations()) {
      if (m.TargetIP == ip) return m;
    }
    return std::nullopt;
  }
  // A removed mitigation is gone from the engine's active list, so it is looked up in the stored
  // history. The range reaches an hour past now as well, so an entry written at this very moment
  // falls inside it. At most 100 entries are searched.
  std::optional<models::MitigationAction> removed(const std::string& ip) {
    const auto now = base::SystemClock::Instance().Now();
    for (auto& m :
         A::mitigationStore(*orch_).GetHistory(now - std::chrono::hours(1), now + std::chrono::hours(1), 100)) {
      if (m.TargetIP == ip && m.Status == models::MitigationStatusRemoved) return m;
    }
    return std::nullopt;
  }
  // Subscribers of the prefixed channel, as the server counts them.
  long long subscribers() {
    // A connection error counts as zero subscribers. Callers poll this while the server restarts,
    // and an exception would end the test instead of the attempt.
    try {
      // This separate connection knows nothing of the configured key prefix, so the channel is
      // spelled out as "edge:commands", while publish() passes plain "commands" to the node's
      // client.
      resp::Options o;
      o.host = redis_->host();
      o.port = redis_->port();
      resp::Client raw(o);
      auto r = raw.Command(2s, {"PUBSUB", "NUMSUB", "edge:commands"});
      // PUBSUB NUMSUB answers with the channel's name followed by its count, so a reply for one
      // channel has two elements and the number is the second.
      return r.elements.size() == 2 ? r.elements[1].integer : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  // PUBLISH reports how many subscribers received the message, and Redis doesn't keep it for later
  // ones. Tests therefore wait for subscribers() to reach 1 before they publish; earlier, the
  // result would be 0 and the command lost.
  void publish(const std::string& payload) { ASSERT_EQ(orch_->redisClient()->Publish(5s, "commands", payload), 1); }

  // Members are destroyed in reverse order, so the orchestrator goes first, while its log sink,
  // Redis server and database directory still exist. Keep orch_ last.
  testing::TempDir dir_;
  std::optional<testing::RedisServer> redis_;
  Captured log_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(RedisCommandsTest, HandlerCarriesOutBlockUnblockAndLogsTheRest) {
  start(baseConfig("edge-a", "a.db"));

  const std::vector<std::string> sources = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
  orch_->redisCommandHandler(command("block", "203.0.113.7", "filter", sources, "req-1"));
  auto m = active("203.0.113.7");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, models::MitigationTypeFilter);
  // The creator is the channel's name and the request ID. This is how a repeated order is told
  // from one by another party.
  EXPECT_EQ(m->CreatedBy, "redis:req-1");
  // The same command again changes nothing and reports nothing.
  orch_->redisCommandHandler(command("block", "203.0.113.7", "filter", sources, "req-1"));
  // An unchanged ID shows that the first mitigation was kept, not removed and created anew.
  EXPECT_EQ(active("203.0.113.7")->ID, m->ID);
  EXPECT_EQ(log_.count("Failed to execute block"), 0u);
  EXPECT_EQ(log_.count("Target already mitigated"), 0u);

  orch_->redisCommandHandler(command("block", "203.0.113.8", "", {}, "req-2"));
  ASSERT_TRUE(active("203.0.113.8"));
  // An order without a mode and without sources ends as a null-route.
  EXPECT_EQ(active("203.0.113.8")->Type, models::MitigationTypeNullRoute);

  orch_->redisCommandHandler(command("unblock", "203.0.113.7", "", {}, "req-3"));
  EXPECT_FALSE(active("203.0.113.7"));
  ASSERT_TRUE(removed("203.0.113.7"));
  EXPECT_EQ(removed("203.0.113.7")->RemovalReason, "unblock:req-3");
  // Nothing to remove is no failure.
  orch_->redisCommandHandler(command("unblock", "203.0.113.99", "", {}, "req-4"));
  EXPECT_EQ(log_.count("Failed to execute unblock"), 0u);

  // This action leaves the mitigations alone; its trace is the log line.
  orch_->redisCommandHandler(command("set_protection", "203.0.113.9", "scrub"));
  EXPECT_FALSE(active("203.0.113.9"));
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Protection mode update\",\"ip\":\"203.0.113.9\",\"mode\":\"scrub\"}"));
  // Action names are case-sensitive, so "BLOCK" is handled as an unknown command.
  orch_->redisCommandHandler(command("BLOCK", "203.0.113.9"));
  EXPECT_FALSE(active("203.0.113.9"));
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Unknown command\",\"action\":\"BLOCK\"}"));
}

TEST_F(RedisCommandsTest, TargetsThatAreNotUnicastAddressesAreRefused) {
  start(baseConfig("edge-a", "a.db"));
  // Covers an empty string, unspecified, broadcast and multicast addresses, a prefix, a host name,
  // and a valid address followed by other text, which must not be accepted for its first part.
  const char* targets[] = {"",   "0.0.0.0", "255.255.255.255", "224.0.0.1",   "239.1.2.3",
                           "::", "ff02::1", "203.0.113.0/24",  "example.net", "203.0.113.7; rm -rf /"};
  for (const char* t : targets) {
    orch_->redisCommandHandler(command("block", t, "filter", {"198.51.100.1"}));
    orch_->redisCommandHandler(command("unblock", t));
  }
  EXPECT_TRUE(orch_->mitigator()->GetActiveMitigations().empty());
  // Both actions are checked: ten targets with a block and an unblock each make 20 refusals.
  EXPECT_EQ(orch_->CommandsRefused(), 2 * std::size(targets));
  // Logged once for the whole spell of refusals.
  EXPECT_EQ(log_.count("Refusing mitigation order"), 1u);
  EXPECT_EQ(log_.count("target is not a unicast address"), 1u);

  // Addresses are taken in their canonical form.
  orch_->redisCommandHandler(command("block", "2001:DB8:0:0::1", "", {}, "v6"));
  // The order was written as 2001:DB8:0:0::1. Finding it under the short lower-case form shows
  // that the target was normalised before it was stored.
  EXPECT_TRUE(active("2001:db8::1"));
}

TEST_F(RedisCommandsTest, SourceListsAreTrimmedToAddressesAndBounded) {
  start(baseConfig("edge-a", "a.db"));
  std::vector<std::string> sources = {"not-an-address", "224.0.0.9"};
  for (uint32_t i = 0; i < mitigation::kMaxBlockedSourcesPerTarget + 500; ++i) {
    sources.push_back("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255));
  }
  orch_->redisCommandHandler(command("block", "203.0.113.20", "filter", sources, "big"));
  ASSERT_TRUE(active("203.0.113.20"));
  // With a limit of 1000, the loop adds 1500 addresses to the two bad entries, so 1502 are given.
  // Two are unusable, and of the remaining 1500 the first limit's worth, 1000, is kept. The
  // figures are literal and must follow a change of the limit.
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Command source list trimmed\",\"channel\":\"redis\",\"ip\":"
                                    "\"203.0.113.20\",\"given\":1502,\"unusable\":2,\"kept\":1000}"));
}

TEST_F(RedisCommandsTest, AnotherPartysMitigationIsNeitherReplacedNorSilentlyKept) {
  start(baseConfig("edge-a", "a.db"));
  // An attack's automatic null-route holds the target.
  orch_->mitigator()->ExecuteBlock("203.0.113.30", "null-route", {}, AutoMitigationRequestID("atk-1"));
  // The helper returns a copy, so the ID seen here can be compared after the competing order.
  const auto before = active("203.0.113.30");
  ASSERT_TRUE(before);

  // The mode and the request both differ from those of the existing null-route. Unlike a repeat of
  // the same request, this order must leave a log line, so the sender can learn that it had no
  // effect.
  orch_->redisCommandHandler(command("block", "203.0.113.30", "filter", {"198.51.100.1"}, "ops-1"));
  const auto after = active("203.0.113.30");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->CreatedBy, "redis:detection:atk-1");
  EXPECT_EQ(after->Type, models::MitigationTypeNullRoute);
  EXPECT_THAT(log_.all(), HasSubstr("\"msg\":\"Target already mitigated - leaving the existing mitigation in "
                                    "place\",\"channel\":\"redis\",\"ip\":\"203.0.113.30\",\"created_by\":"
                                    "\"redis:detection:atk-1\",\"request_id\":\"ops-1\"}"));
}

// The figures go out whatever the stores do: one that fails counts none and
// says so in the log.
TEST_F(RedisCommandsTest, StatusFiguresOfAFailingStoreAreZeroAndLogged) {
  start(baseConfig("edge-a", "a.db"), "standalone");
  {
    // A second connection breaks the schema under the running node. Without the create flag,
    // opening fails if the file isn't there, so a wrong path can't pass unnoticed as a new empty
    // database.
    SQLite::Database db(dir_.file("a.db"), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE protected_ips");
  }
  // The call has to return normally although one of its queries fails; the other figures don't
  // depend on that table.
  const peer::EdgeStatusData s = orch_->statusFigures();
  EXPECT_EQ(s.ProtectedIPs, 0);
  EXPECT_EQ(log_.count("\"msg\":\"Failed to count protected prefixes for the status\""), 1u);
  EXPECT_THAT(log_.all(), HasSubstr("no such table"));
}

TEST_F(RedisCommandsTest, StatusProbesAndFiguresOfANodeWithoutTrafficComponents) {
  auto cfg = baseConfig("edge-a", "a.db");
  cfg->Edge.Datacenter = "fra1";
  // A concrete port replaces the 0 of the base configuration, so the reported port can be compared
  // with a known number.
  const int apiPort = testing::FreeTcpPort();
  cfg->API.Port = apiPort;
  cfg->Edge.Latitude = 50.1;
  start(cfg, "standalone");
  orch_->redisCommandHandler(command("block", "203.0.113.40", "", {}, "s1"));
  orch_->redisCommandHandler(command("block", "203.0.113.41", "", {}, "s2"));
  EXPECT_EQ(orch_->getActiveBlocks(), 2);
  EXPECT_FALSE(orch_->getRouterConnected());  // no speaker

  const peer::EdgeStatusData s = orch_->statusFigures();
  EXPECT_EQ(s.Name, "edge-a");
  EXPECT_EQ(s.Region, "eu-west");
  EXPECT_EQ(s.Datacenter, "fra1");
  EXPECT_EQ(s.Version, "test-version");
  EXPECT_EQ(s.APIPort, apiPort);
  EXPECT_EQ(s.PublicAddr, "edge-a.example.net:8080");
  // The two blocks above are the node's whole activity, which is why the figures that follow are
  // zero.
  EXPECT_EQ(s.ActiveMitigations, 2);
  EXPECT_EQ(s.ActiveAttacks, 0);
  EXPECT_EQ(s.BaselineTotal, 0);
  EXPECT_EQ(s.FlowsPerSecond, 0);
  EXPECT_EQ(s.InboundGbps, 0);
  EXPECT_EQ(s.TotalRouters, 0);
  // The JSON is compared in two pieces, because the value of uptime_seconds between them depends
  // on how long the test has run. Within a piece, the order of the keys matters too.
  const std::string json = base::Dump(peer::EdgeStatusToJson(s));
  EXPECT_THAT(json, HasSubstr("{\"name\":\"edge-a\",\"region\":\"eu-west\",\"datacenter\":\"fra1\",\"version\":"
                              "\"test-version\",\"uptime_seconds\":"));
  EXPECT_THAT(json, HasSubstr("\"api_port\":" + std::to_string(apiPort) +
                              ",\"public_addr\":\"edge-a.example.net:8080\",\"latitude\":50.1,"
                              "\"longitude\":0,\"active_attacks\":0,\"active_mitigations\":2,\"total_routers\":0,"
                              "\"online_routers\":0,\"inbound_gbps\":0,\"outbound_gbps\":0,\"flows_per_second\":0,"
                              "\"baseline_total\":0,\"baseline_mature\":0,\"protected_ips\":0}"));
}

TEST_F(RedisCommandsTest, PublishedCommandsReachTheEngineAndMalformedOnesAreSkipped) {
  redis_.emplace();
  auto cfg = baseConfig("edge-a", "a.db");
  // Must match the prefix in the channel name that subscribers() asks for.
  cfg->Redis.KeyPrefix = "edge:";
  start(cfg, "sensor");
  ASSERT_NE(orch_->redisSubscriber(), nullptr);
  ASSERT_NE(orch_->redisPublisher(), nullptr);
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));

  // Truncated JSON goes first on purpose. The channel delivers in order, so once the block below
  // has taken effect this message has been dealt with, and Malformed() can be read without
  // waiting.
  publish("{\"action\":\"block\",");
  publish(R"({"action":"block","target_ip":"203.0.113.50","mode":"null-route","request_id":"pub-1"})");
  ASSERT_TRUE(waitFor([&] { return active("203.0.113.50").has_value(); })) << log_.all();
  EXPECT_EQ(active("203.0.113.50")->CreatedBy, "redis:pub-1");
  EXPECT_EQ(orch_->redisSubscriber()->Malformed(), 1u);

  // The server restarts: the channel still carries commands afterwards.
  redis_->Restart();
  // The subscription is lost with the old server process, so the test waits until the node has
  // subscribed again.
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; })) << log_.all();
  // The publish() helper isn't used here, as its assertion would fail on the first unsuccessful
  // attempt. An exception or a receiver count other than 1 leads to another try.
  ASSERT_TRUE(waitFor([&] {
    try {
      return orch_->redisClient()->Publish(
                 5s, "commands", R"({"action":"unblock","target_ip":"203.0.113.50","request_id":"pub-2"})") == 1;
    } catch (const std::exception&) {
      return false;  // the pool's first call after the restart may fail
    }
  }));
  ASSERT_TRUE(waitFor([&] { return !active("203.0.113.50").has_value(); })) << log_.all();
  EXPECT_EQ(removed("203.0.113.50")->RemovalReason, "unblock:pub-2");
}

// Orders on the channel for addresses outside the network or of a special
// kind never reach the engine; an over-long request id is refused too.
TEST_F(RedisCommandsTest, PublishedBlocksOfForeignOrSpecialAddressesAreRefused) {
  redis_.emplace();
  start(baseConfig("edge-a", "a.db"), "sensor");
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));
  // Counts the orders sent that must be refused, so the expected total follows the shared target
  // list when it grows.
  size_t n = 0;
  for (const auto& t : testing::RefusedBlockTargets()) {
    base::Json cmd{{"action", "block"}, {"target_ip", t.ip}, {"mode", "null-route"}, {"request_id", "x"}};
    publish(base::Dump(cmd));
    ++n;
  }
  // The address itself is acceptable, as the last order of this test shows, so the refusal comes
  // from the request ID of 257 characters.
  publish(base::Dump(
      base::Json{{"action", "block"}, {"target_ip", "203.0.113.70"}, {"request_id", std::string(257, 'r')}}));
  ++n;
  // Waiting for the exact total also makes sure that the last order has been handled before the
  // empty mitigation list is checked.
  ASSERT_TRUE(waitFor([&] { return orch_->CommandsRefused() == n; })) << orch_->CommandsRefused() << log_.all();
  EXPECT_TRUE(orch_->mitigator()->GetActiveMitigations().empty());
  // The node's own counter and the engine's guard must agree, so a refusal is neither missed nor
  // counted twice.
  EXPECT_EQ(orch_->mitigator()->Guard().RefusedCount(), n);
  EXPECT_EQ(log_.count("Refusing mitigation order"), 1u);  // one spell
  EXPECT_EQ(log_.count("\"channel\":\"redis\",\"reason\":\"target is outside the network and protected prefixes\""),
            1u);
  // The same address with a short ID goes through, so earlier refusals don't block later good
  // orders.
  publish(R"({"action":"block","target_ip":"203.0.113.70","request_id":"ok"})");
  ASSERT_TRUE(waitFor([&] { return active("203.0.113.70").has_value(); }));
}

TEST_F(RedisCommandsTest, NoSubscriberOrPublisherOnAControllerOrWithoutRedis) {
  start(baseConfig("edge-a", "a.db"));
  EXPECT_EQ(orch_->redisSubscriber(), nullptr);
  EXPECT_EQ(orch_->redisPublisher(), nullptr);
  orch_->Stop();
  // The first node is stopped and destroyed before its pointer is reused, and Redis starts
  // afterwards, since the first half needs a configuration without it.
  orch_.reset();

  redis_.emplace();
  // Built by hand because start() also demands a mitigation engine, which this test doesn't ask of
  // a controller.
  orch_ = std::make_unique<Orchestrator>("controller", baseConfig("ctl", "c.db"), log_.logger(), "v", "");
  orch_->Start();
  ASSERT_TRUE(steps::apiListening(*orch_));
  // The client exists, so Redis is in use and the missing subscriber and publisher are due to the
  // mode.
  ASSERT_NE(orch_->redisClient(), nullptr);
  EXPECT_EQ(orch_->redisSubscriber(), nullptr);
  EXPECT_EQ(orch_->redisPublisher(), nullptr);
}

TEST_F(RedisCommandsTest, TwoNodesOnOneRedisSeeEachOthersRegistryEntries) {
  redis_.emplace();
  start(baseConfig("edge-a", "a.db"), "standalone");
  auto cfgB = baseConfig("edge-b", "b.db");
  cfgB->Edge.Region = "us-east";
  cfgB->Peer.ListenPort = 9191;
  // The second node has its own database file and shares the Redis server and the log. TearDown()
  // doesn't know it, so the test stops it itself.
  Orchestrator b("sensor", cfgB, log_.logger(), "test-version", "");
  b.Start();
  ASSERT_TRUE(steps::apiListening(b));

  // The registry is one hash with the node's name as the field. It is read without polling, so
  // both entries have to be there once the nodes are up.
  auto seenByA = orch_->redisClient()->HGetAll(5s, "peers");
  auto seenByB = b.redisClient()->HGetAll(5s, "peers");
  EXPECT_EQ(seenByA, seenByB);
  ASSERT_TRUE(seenByA.contains("edge-b"));
  ASSERT_TRUE(seenByB.contains("edge-a"));
  auto infoB = redis::PeerInfoFromJson(seenByA["edge-b"]);
  ASSERT_TRUE(infoB);
  // The host is the public address without its port: "edge-b.example.net:8080" becomes
  // "edge-b.example.net". The port comes from the peer listener instead, 9191 here and the default
  // 9090 for edge-a.
  EXPECT_EQ(infoB->Host, "edge-b.example.net");
  EXPECT_EQ(infoB->Port, 9191);
  EXPECT_EQ(infoB->Region, "us-east");
  auto infoA = redis::PeerInfoFromJson(seenByB["edge-a"]);
  ASSERT_TRUE(infoA);
  EXPECT_EQ(infoA->Host, "edge-a.example.net");
  EXPECT_EQ(infoA->Port, 9090);
  b.Stop();
}

// A command on the channel blocks at a real BGP peer and unblocks there.
TEST_F(RedisCommandsTest, ChannelBlockAndUnblockReachARealRouter) {
  redis_.emplace();
  // Both ends share this port: the node listens on it and the router, which isn't passive,
  // connects to it.
  const int nodeBgpPort = testing::FreeTcpPort();
  testing::Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = nodeBgpPort;
  testing::Gobgpd router(ro);

  auto cfg = baseConfig("edge-a", "a.db");
  cfg->BGP.Enabled = true;
  cfg->BGP.LocalASN = 65000;
  cfg->BGP.RouterID = "192.0.2.254";  // also the next hop; gobgpd refuses 127.x
  cfg->BGP.Neighbors = {"127.0.0.1"};
  cfg->BGP.ListenPort = nodeBgpPort;
  cfg->BGP.HoldTime = 9;
  start(cfg, "sensor");
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << router.Log();
  // The two ends learn of the session separately, so the node's own view is awaited as well before
  // a route is ordered.
  ASSERT_TRUE(waitFor([&] { return orch_->getRouterConnected(); }));
  ASSERT_TRUE(waitFor([&] { return subscribers() == 1; }));

  // Refused orders go first: by the time the good one is at the router,
  // the channel has handled them.
  for (const auto& t : testing::RefusedBlockTargets()) {
    publish(base::Dump(base::Json{{"action", "block"}, {"target_ip", t.ip}, {"request_id", "bad"}}));
  }
  publish(R"({"action":"block","target_ip":"203.0.113.60","mode":"null-route","request_id":"e2e-1"})");
  // The order passes through Redis, the engine and the BGP session, so the router's table is
  // polled. A blocked IPv4 address appears there as a /32 host route.
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.Rib("ipv4").contains("203.0.113.60/32"); }, 60s))
      << router.Rib("ipv4").dump() << log_.all();
  // A single route shows that none of the refused IPv4 targets was announced.
  EXPECT_EQ(router.Rib("ipv4").size(), 1u) << router.Rib("ipv4").dump();
  EXPECT_EQ(orch_->CommandsRefused(), testing::RefusedBlockTargets().size());
  publish(R"({"action":"unblock","target_ip":"203.0.113.60","request_id":"e2e-2"})");
  // The unblock has to withdraw the route at the router, not just clear the node's own list.
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return !router.Rib("ipv4").contains("203.0.113.60/32"); }, 60s))
      << router.Rib("ipv4").dump();
  EXPECT_EQ(removed("203.0.113.60")->RemovalReason, "unblock:e2e-2");
}

}  // namespace
}  // namespace torvane::orchestrator
