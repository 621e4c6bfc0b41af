// The attack callbacks against a started orchestrator with its real stores
// on a SQLite file and its real mitigation engine (no BGP speaker, so the
// engine records mitigations without announcing them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "orchestrator_access.h"
#include "../support/http_test_server.h"
#include "../support/ipfix_builder.h"
#include "../support/temp_dir.h"
#include "bgp/speaker.h"
#include "detection/engine.h"
#include "ipfix/tracker.h"
#include "mitigation/engine.h"
#include "models/protection.h"
#include "orchestrator/orchestrator.h"
#include "storage/attacks_db.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/protected_db.h"
#include "storage/webhooks_db.h"
#include "api_listening.h"

namespace torvane::orchestrator {

namespace {

using namespace std::chrono_literals;
using A = OrchestratorTestAccess;
using ::testing::HasSubstr;

struct Captured {
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { lines.emplace_back(l); });
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class AttackEventsTest : public ::testing::Test {
 protected:
  // Scrubbing runs over a BGP speaker with no neighbour: paths are booked
  // and stored, nothing leaves the process.
  void start(bool autoMitigate = true, bool webhooks = false, int ipfixPort = 0, bool scrubbing = false,
             bool detection = false) {
    auto cfg = std::make_shared<config::Config>();
    if (scrubbing) {
      cfg->BGP.Enabled = true;
      cfg->BGP.LocalASN = 65000;
      cfg->BGP.RouterID = "192.0.2.254";
      cfg->Scrubbing.Enabled = true;
      cfg->Scrubbing.DefaultTTLMin = 10;
    }
    cfg->Detection.Enabled = detection;
    cfg->Detection.AggregationWindow = 1;
    cfg->Detection.MinDuration = 1;
    cfg->Edge.Name = "edge-a";
    cfg->Redis.Enabled = false;
    cfg->Database.Path = dir_.file("torvane.db");
    cfg->API.Port = 0;
    cfg->Network.Prefixes = {"203.0.113.0/24"};
    cfg->Detection.AutoMitigate = autoMitigate;
    cfg->Webhooks.Enabled = webhooks;
    if (ipfixPort > 0) {
      cfg->IPFIX.Enabled = true;
      cfg->IPFIX.ListenAddr = "127.0.0.1:" + std::to_string(ipfixPort);
    }
    orch_ = std::make_unique<Orchestrator>("standalone", cfg, log_.logger(), "test", "", clock_);
    orch_->Start();
    ASSERT_TRUE(steps::apiListening(*orch_));
    ASSERT_NE(orch_->mitigator(), nullptr);
  }
  void TearDown() override {
    if (orch_) orch_->Stop();
  }

  void protect(const std::string& prefix, const std::string& mode) {
    models::ProtectedPrefix p;
    p.ID = "p-" + prefix;
    p.Prefix = prefix;
    p.ProtectionMode = mode;
    p.CreatedAt = p.UpdatedAt = clock_.Now();
    A::protectedStore(*orch_).Save(p);
  }

  models::Attack attack(const std::string& id, const std::string& ip, const std::string& direction = "inbound") {
    models::Attack a;
    a.ID = id;
    a.TargetIP = ip;
    a.Direction = direction;
    a.AttackType = "udp_flood";
    a.Status = "active";
    a.CurrentPPS = a.PeakPPS = 500000;
    a.TopSources = {"198.51.100.7", "198.51.100.8"};
    a.DetectedAt = a.UpdatedAt = clock_.Now();
    return a;
  }

  std::optional<models::MitigationAction> active(const std::string& ip) const {
    for (auto& m : orch_->mitigator()->GetActiveMitigations()) {
      if (m.TargetIP == ip) return m;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  Captured log_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(AttackEventsTest, AutomaticMitigationDecisions) {
  start();
  protect("203.0.113.64/26", "standard");
  protect("203.0.113.128/26", "none");
  protect("192.0.2.0/24", "standard");
  struct Case {
    const char* name;
    const char* ip;
    const char* direction;
    std::optional<std::string> type;  // the mitigation applied, none when absent
    const char* logLine;
  };
  const Case cases[] = {
      {"own network, unprotected", "203.0.113.10", "inbound", "null-route", nullptr},
      {"own network, mode none counts as unprotected", "203.0.113.130", "inbound", "null-route", nullptr},
      {"own network, protected", "203.0.113.70", "inbound", "filter", nullptr},
      {"protected outside the own network", "192.0.2.9", "inbound", "filter", nullptr},
      {"outside and unprotected", "198.18.0.1", "inbound", std::nullopt,
       "Attack on IP not in our network and not protected - skipping auto-mitigation"},
      {"outbound", "203.0.113.20", "outbound", std::nullopt, "OUTBOUND ATTACK DETECTED - compromised host suspected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attack("atk-" + std::to_string(++n), c.ip, c.direction);
    A::detected(*orch_, a);
    auto stored = A::attackStore(*orch_).Get(a.ID);
    ASSERT_TRUE(stored.has_value());  // saved in every case
    auto m = active(c.ip);
    if (c.type) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Type, *c.type);
      EXPECT_EQ(m->CreatedBy, "redis:detection:" + a.ID);
      EXPECT_EQ(a.MitigationID, "auto:" + a.ID);
      EXPECT_EQ(stored->MitigationID, "auto:" + a.ID);
    } else {
      EXPECT_FALSE(m.has_value());
      EXPECT_EQ(a.MitigationID, "");
      EXPECT_EQ(stored->MitigationID, "");
    }
    if (c.logLine) {
      EXPECT_TRUE(log_.has(c.logLine));
    }
  }
}

TEST_F(AttackEventsTest, EndRemovesTheAttacksOwnMitigation) {
  start();
  auto a = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, a);
  ASSERT_TRUE(active("203.0.113.10").has_value());

  a.Status = "ended";
  a.EndedAt = clock_.Now();
  A::ended(*orch_, a);
  EXPECT_FALSE(active("203.0.113.10").has_value());
  auto history = A::mitigationStore(*orch_).GetHistory(clock_.Now() - 1h, clock_.Now() + 1h, -1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, "removed");
  EXPECT_EQ(history[0].RemovalReason, "unblock:detection-ended:atk-1");
  auto stored = A::attackStore(*orch_).Get("atk-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "ended");
}

TEST_F(AttackEventsTest, AnotherPartysMitigationIsNeitherClaimedNorRemoved) {
  start();
  orch_->mitigator()->ExecuteBlock("203.0.113.10", "null-route", {}, "operator-1");
  auto a = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, a);
  EXPECT_EQ(a.MitigationID, "");

  // Even an attack record that claims a mitigation leaves the operator's.
  a.MitigationID = "auto:atk-1";
  a.Status = "ended";
  A::ended(*orch_, a);
  auto m = active("203.0.113.10");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->CreatedBy, "redis:operator-1");
}

TEST_F(AttackEventsTest, AutoMitigateOffSavesButNeverMitigatesOrWithdraws) {
  start(false);
  auto a = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, a);
  EXPECT_TRUE(A::attackStore(*orch_).Get("atk-1").has_value());
  EXPECT_FALSE(active("203.0.113.10").has_value());
}

TEST_F(AttackEventsTest, AStoreThatCannotAnswerPutsTheDecisionOffInsteadOfSayingNo) {
  start();
  storage::Database raw(dir_.file("torvane.db"));
  const char* tables[] = {"network_prefixes", "protected_ips"};
  int n = 0;
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    const std::string ip = "203.0.113." + std::to_string(10 + n);
    raw.Exec(std::string("ALTER TABLE ") + table + " RENAME TO away");
    log_.lines.clear();
    auto a = attack("atk-" + std::to_string(++n), ip);
    A::detected(*orch_, a);
    EXPECT_FALSE(active(ip).has_value());
    EXPECT_EQ(a.MitigationID, "");
    EXPECT_TRUE(log_.has("Auto-mitigation lookup failed - retrying at the next update"));
    EXPECT_TRUE(log_.has("no such table"));
    EXPECT_FALSE(log_.has("not in our network"));

    // Once the store answers again, the next update mitigates.
    raw.Exec(std::string("ALTER TABLE away RENAME TO ") + table);
    A::updated(*orch_, a);
    auto m = active(ip);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Type, "null-route");
    EXPECT_EQ(a.MitigationID, "auto:" + a.ID);
  }
}

TEST_F(AttackEventsTest, AnEditOfTheConfigurationTakesEffectAtTheNextAttack) {
  start(true);
  orch_->ConfigStore().Update([](config::Config& c) { c.Detection.AutoMitigate = false; });
  auto first = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, first);
  EXPECT_FALSE(active("203.0.113.10").has_value());

  orch_->ConfigStore().Update([](config::Config& c) { c.Detection.AutoMitigate = true; });
  auto second = attack("atk-2", "203.0.113.11");
  A::detected(*orch_, second);
  EXPECT_TRUE(active("203.0.113.11").has_value());
  EXPECT_TRUE(orch_->Config()->Detection.AutoMitigate);
}

TEST_F(AttackEventsTest, UpdatesKeepTheAttacksMitigationFromExpiring) {
  start();
  auto a = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, a);
  auto first = active("203.0.113.10");
  ASSERT_TRUE(first && first->ExpiresAt);

  // Forty-five minutes in: less than half the lifetime is left.
  clock_.Advance(45min);
  A::updated(*orch_, a);
  auto extended = active("203.0.113.10");
  ASSERT_TRUE(extended && extended->ExpiresAt);
  EXPECT_EQ(*extended->ExpiresAt, clock_.Now() + 1h);
  EXPECT_EQ(extended->CreatedBy, first->CreatedBy);
  auto row = A::mitigationStore(*orch_).GetActive(extended->ID);
  ASSERT_TRUE(row && row->ExpiresAt);
  EXPECT_EQ(*row->ExpiresAt, *extended->ExpiresAt);

  // Past the first expiry the sweep keeps it.
  clock_.Advance(20min);
  orch_->mitigator()->SweepExpired();
  EXPECT_TRUE(active("203.0.113.10").has_value());

  // An attack without a mitigation of its own extends nothing.
  auto other = attack("atk-2", "198.18.0.1");
  A::detected(*orch_, other);
  A::updated(*orch_, other);
  EXPECT_FALSE(active("198.18.0.1").has_value());
}

std::vector<std::string> bookedNames(Orchestrator& o) {
  std::vector<std::string> names;
  for (const auto& p : o.bgpSpeaker()->ListActivePaths()) names.push_back(p.RuleName);
  std::sort(names.begin(), names.end());
  return names;
}

// A target protected in mode "standard" is scrubbed while scrubbing runs;
// its updates refresh the scrub rules, so they do not lapse while the
// attack goes on, and its end withdraws them.
TEST_F(AttackEventsTest, UpdatesRefreshTheScrubOfAStandardTarget) {
  start(true, false, 0, true);
  ASSERT_NE(orch_->scrubbingEngine(), nullptr);
  protect("203.0.113.64/26", "standard");
  auto a = attack("atk-1", "203.0.113.70");
  models::AttackVector v;
  v.VectorType = "dns_amplification";
  a.Vectors = {v};
  a.TopSources = {};
  A::detected(*orch_, a);
  auto m = active("203.0.113.70");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "scrub");
  EXPECT_EQ(bookedNames(*orch_), (std::vector<std::string>{"SCRUB-203-0-113-70-DNS"}));

  // Updates every few minutes for longer than the rules' ten-minute life.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(4min);
    A::updated(*orch_, a);
    orch_->scrubbingEngine()->CheckExpired();
    ASSERT_EQ(bookedNames(*orch_), (std::vector<std::string>{"SCRUB-203-0-113-70-DNS"})) << "after update " << i;
  }

  a.Status = "ended";
  A::ended(*orch_, a);
  EXPECT_FALSE(active("203.0.113.70").has_value());
  EXPECT_TRUE(bookedNames(*orch_).empty());
  auto history = A::mitigationStore(*orch_).GetHistory(clock_.Now() - 2h, clock_.Now() + 1h, -1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].RemovalReason, "scrub-ended");
}

// A target whose own mitigation is not a scrub gets no scrub rules from its
// updates, even once its prefix is protected in mode "scrub": nothing would
// withdraw them.
TEST_F(AttackEventsTest, UpdatesAnnounceNoScrubRulesForANullRoute) {
  start(true, false, 0, true);
  auto a = attack("atk-1", "203.0.113.10");
  models::AttackVector v;
  v.VectorType = "dns_amplification";
  a.Vectors = {v};
  A::detected(*orch_, a);
  ASSERT_EQ(active("203.0.113.10")->Type, "null-route");
  protect("203.0.113.0/28", "scrub");
  A::updated(*orch_, a);
  EXPECT_EQ(bookedNames(*orch_), (std::vector<std::string>{"NR-203.0.113.10"}));
  a.Status = "ended";
  A::ended(*orch_, a);
  EXPECT_TRUE(bookedNames(*orch_).empty());
}

// After a crash: the previous run's attacks are ended at start; a new
// attack on a target takes over the mitigation an earlier attack made, and
// its end removes it; a restored attack mitigation nobody takes over, whose
// target sees no flood, is removed as its attack's end would have removed
// it once the grace period is over. An operator's block is left alone.
TEST_F(AttackEventsTest, RestartHandsEarlierAttackMitigationsToNewAttacksOrRemovesThem) {
  start(true, false, 0, false, true);
  auto a1 = attack("atk-1", "203.0.113.10");
  auto a2 = attack("atk-2", "203.0.113.11");
  A::detected(*orch_, a1);
  A::detected(*orch_, a2);
  orch_->mitigator()->ExecuteBlock("203.0.113.12", "null-route", {}, "operator-1");
  ASSERT_EQ(orch_->mitigator()->GetActiveMitigations().size(), 3u);
  // The node dies: nothing ends the attacks or removes the mitigations.
  orch_->Stop();
  orch_.reset();

  clock_.Advance(1min);
  start(true, false, 0, false, true);
  // The test closes detection's windows itself.
  orch_->detectionEngine()->Stop();
  // Stored without a baseline from before them, the attacks cannot be
  // judged again: their targets are held, and the attacks stay open while
  // their mitigations do.
  EXPECT_EQ(orch_->detectionEngine()->HeldTargetCount(), 2u);
  auto status = [&](const char* id) {
    auto stored = A::attackStore(*orch_).Get(id);
    return stored ? stored->Status + (stored->EndedAt ? " with end" : "") : "missing";
  };
  EXPECT_EQ(status("atk-1"), "active");
  EXPECT_EQ(status("atk-2"), "active");
  ASSERT_EQ(orch_->mitigator()->GetActiveMitigations().size(), 3u);

  // The flood on the first target is detected again and takes it over.
  clock_.Advance(30s);
  auto b1 = attack("atk-3", "203.0.113.10");
  A::detected(*orch_, b1);
  EXPECT_EQ(b1.MitigationID, "auto:atk-3");
  EXPECT_EQ(A::attackStore(*orch_).Get("atk-3")->MitigationID, "auto:atk-3");
  auto taken = active("203.0.113.10");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->CreatedBy, "redis:detection:atk-3");
  EXPECT_EQ(A::mitigationStore(*orch_).GetActive(taken->ID)->CreatedBy, "redis:detection:atk-3");
  // The earlier attack ends where the new one takes over.
  EXPECT_EQ(status("atk-1"), "ended with end");
  EXPECT_EQ(A::attackStore(*orch_).Get("atk-1")->EndedAt, clock_.Now());
  EXPECT_EQ(status("atk-2"), "active");

  // Past the grace period the unclaimed one goes; the others stay.
  clock_.Advance(2min);
  orch_->detectionEngine()->processWindow();
  orch_->mitigator()->SweepExpired();
  EXPECT_TRUE(active("203.0.113.10").has_value());
  EXPECT_FALSE(active("203.0.113.11").has_value());
  EXPECT_TRUE(active("203.0.113.12").has_value());
  EXPECT_EQ(status("atk-2"), "ended with end");

  b1.Status = "ended";
  A::ended(*orch_, b1);
  EXPECT_FALSE(active("203.0.113.10").has_value());
  EXPECT_TRUE(active("203.0.113.12").has_value());
  auto history = A::mitigationStore(*orch_).GetHistory(clock_.Now() - 2h, clock_.Now() + 1h, -1);
  std::vector<std::string> reasons;
  for (const auto& h : history)
    if (h.Status == "removed") reasons.push_back(h.TargetIP + " " + h.RemovalReason);
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"203.0.113.10 unblock:detection-ended:atk-3",
                                               "203.0.113.11 unblock:detection-ended:atk-2"}));
}

TEST_F(AttackEventsTest, AttackAndMitigationEventsReachAWebhook) {
  std::mutex mu;
  std::vector<std::string> events;
  testing::HttpTestServer receiver([&](httplib::Server& s) {
    s.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      events.push_back(nlohmann::json::parse(req.body).value("event", ""));
      res.status = 200;
    });
  });
  start(true, true);
  ASSERT_NE(orch_->webhookMgr(), nullptr);
  models::Webhook w;
  w.ID = "wh-1";
  w.URL = receiver.url("/hook");
  w.Secret = "s3cret";
  w.Events = std::vector<std::string>{"attack_detected", "attack_ended", "mitigation_applied", "mitigation_removed"};
  w.Enabled = true;
  w.CreatedAt = w.UpdatedAt = clock_.Now();
  A::webhookStore(*orch_).Save(w);

  auto a = attack("atk-1", "203.0.113.10");
  A::detected(*orch_, a);
  a.Status = "ended";
  A::ended(*orch_, a);

  auto count = [&](const std::string& e) {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), e);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !(count("attack_detected") && count("attack_ended") &&
                                                          count("mitigation_applied") && count("mitigation_removed"))) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count("attack_detected"), 1);
  EXPECT_EQ(count("mitigation_applied"), 1);
  EXPECT_EQ(count("mitigation_removed"), 1);
  EXPECT_EQ(count("attack_ended"), 1);
}

// The webhook manager is in place before the mitigation engine restores:
// a mitigation that expired while the node was down is ended at start and
// reported.
TEST_F(AttackEventsTest, MitigationEndedAtStartReachesAWebhook) {
  std::mutex mu;
  std::vector<nlohmann::json> bodies;
  testing::HttpTestServer receiver([&](httplib::Server& s) {
    s.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(nlohmann::json::parse(req.body));
      res.status = 200;
    });
  });
  start(true, true);
  models::Webhook w;
  w.ID = "wh-1";
  w.URL = receiver.url("/hook");
  w.Secret = "s3cret";
  w.Events = std::vector<std::string>{"mitigation_removed"};
  w.Enabled = true;
  w.CreatedAt = w.UpdatedAt = clock_.Now();
  A::webhookStore(*orch_).Save(w);
  orch_->mitigator()->ExecuteBlock("203.0.113.10", "null-route", {}, "operator-1");
  orch_->Stop();
  orch_.reset();

  clock_.Advance(2h);  // down past the mitigation's expiry
  start(true, true);
  EXPECT_FALSE(active("203.0.113.10").has_value());
  auto removal = [&]() -> std::optional<nlohmann::json> {
    std::lock_guard lock(mu);
    if (bodies.empty()) return std::nullopt;
    return bodies.front();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !removal()) std::this_thread::sleep_for(20ms);
  auto body = removal();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["event"], "mitigation_removed");
  EXPECT_EQ((*body)["data"]["target_ip"], "203.0.113.10");
  EXPECT_EQ((*body)["data"]["removal_reason"], "expired");
}

TEST_F(AttackEventsTest, FlowsReachTheFlowTrackerWithDetectionOff) {
  const int port = testing::FreeUdpPort();
  start(true, false, port);
  ASSERT_NE(orch_->collector(), nullptr);
  ASSERT_NE(orch_->flowTracker(), nullptr);
  EXPECT_EQ(orch_->detectionEngine(), nullptr);

  const auto fields = testing::StandardTemplateFields();
  ipfix::Flow f;
  f.SrcIP = testing::IPv4("198.51.100.7");
  f.DstIP = testing::IPv4("203.0.113.10");
  f.Protocol = 17;
  f.Packets = 10;
  f.Octets = 6000;
  const auto msg =
      testing::IPFIXMessage(524288).Template(300, fields).Data(300, {testing::EncodeRecord(fields, f)}).Build();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(50ms);
    auto stats = orch_->flowTracker()->GetAllIPStats();
    auto it = stats.find("203.0.113.10");
    seen = it != stats.end() && it->second.InboundPackets >= 10;
  }
  ::close(fd);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace torvane::orchestrator
