// The peer sync step: the coordinator heads the peer handler chain of a
// node with peer links, imports into the node's own stores, lets every
// other message through to the next handlers, and does nothing once the
// peer links are switched off in the running configuration.
#include <gtest/gtest.h>

#include <mutex>

#include "orchestrator_access.h"
#include "base/clock.h"
#include "mitigation/engine.h"
#include "models/rule.h"
#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "peer/sync.h"
#include "storage/database.h"
#include "storage/rules_db.h"
#include "temp_dir.h"
#include "api_listening.h"

namespace torvane::peer {
// Records a "sync_request" to an edge as sent just now.
struct SyncTestAccess {
  static void asked(SyncCoordinator& c, const std::string& edge) {
    base::MutexLock lk(&c.mu_);
    c.askedAt_[edge] = c.clock_.SteadyNow();
  }
};
}  // namespace torvane::peer

namespace torvane::orchestrator {

namespace {

using namespace std::chrono_literals;

class PeerSyncWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->Edge.Name = "edge-a";
    cfg->Redis.Enabled = false;
    cfg->API.Port = 0;
    cfg->Database.Path = dir_.file("a.db");
    cfg->Network.Prefixes = {"203.0.113.0/24"};
    cfg->Detection.Enabled = true;
    cfg->Peer.Enabled = true;
    cfg->Peer.ListenPort = 0;
    node_ = std::make_unique<Orchestrator>("standalone", cfg,
                                           logging::Logger(logging::Options{},
                                                           [this](std::string_view l) {
                                                             std::lock_guard lk(mu_);
                                                             logs_ += l;
                                                           }),
                                           "test", "", clock_);
    node_->Start();
    ASSERT_TRUE(steps::apiListening(*node_));
    ASSERT_NE(node_->peerManager(), nullptr);
  }
  void TearDown() override { node_->Stop(); }

  void deliver(const peer::Message& m) { node_->peerManager()->Handler()(m); }
  // The answers below come from edge-b, which this node has asked.
  void askedEdgeB() { peer::SyncTestAccess::asked(*OrchestratorTestAccess::sync(*node_), "edge-b"); }

  peer::Message rules(const std::string& id) {
    models::Rule r;
    r.ID = id;
    r.Name = "from edge-b";
    r.Action = models::RuleActionBlock;
    r.DestIP = "203.0.113.9";
    r.Direction = models::RuleDirectionInbound;
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = clock_.Now() - 1h;
    peer::Message m;
    m.Type = std::string(peer::kTypeSyncRules);
    m.Origin = "edge-b";
    m.SyncData = "[" + base::Dump(r.ToJson()) + "]";
    m.SyncChunk = m.SyncTotal = 1;
    return m;
  }

  std::vector<std::string> storedRules() {
    storage::Database db(dir_.file("a.db"));
    std::vector<std::string> ids;
    for (const auto& r : storage::RuleDBStore(db).List()) ids.push_back(r.ID);
    return ids;
  }

  std::string logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  torvane::testing::TempDir dir_;
  // Ahead of the wall clock: stores stamp some rows with the database's own
  // time, which must not lie in this clock's future.
  base::ManualClock clock_{base::SystemClock::Instance().Now() + 10min};
  std::mutex mu_;
  std::string logs_;
  std::unique_ptr<Orchestrator> node_;
};

TEST_F(PeerSyncWiringTest, SyncHeadsTheChainAndOtherMessagesPass) {
  EXPECT_NE(logs().find("\"msg\":\"P2P sync coordinator initialized\""), std::string::npos);

  askedEdgeB();
  deliver(rules("rule-1"));
  EXPECT_EQ(storedRules(), std::vector<std::string>{"rule-1"});
  EXPECT_NE(logs().find("\"msg\":\"Imported rules from peer\""), std::string::npos);

  // A block order travels past the sync head to the base handler.
  peer::Message block;
  block.Type = std::string(peer::kTypeBlock);
  block.Origin = "edge-b";
  block.TargetIP = "203.0.113.40";
  block.Mode = "null-route";
  deliver(block);
  bool blocked = false;
  for (const auto& m : node_->mitigator()->GetActiveMitigations()) blocked |= m.TargetIP == "203.0.113.40";
  EXPECT_TRUE(blocked);
}

TEST_F(PeerSyncWiringTest, PeerLinksSwitchedOffInTheRunningConfigurationStopTheSync) {
  askedEdgeB();
  node_->ConfigStore().Update([](config::Config& c) { c.Peer.Enabled = false; });
  deliver(rules("rule-2"));
  EXPECT_TRUE(storedRules().empty());
  node_->ConfigStore().Update([](config::Config& c) { c.Peer.Enabled = true; });
  deliver(rules("rule-2"));
  EXPECT_EQ(storedRules(), std::vector<std::string>{"rule-2"});
}

}  // namespace
}  // namespace torvane::orchestrator
