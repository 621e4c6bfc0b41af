// The engine against a real gobgpd as the router: a null-route and a
// filter reach the peer and are withdrawn on removal.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "../support/gobgpd.h"
#include "../support/temp_dir.h"
#include "bgp/speaker.h"
#include "mitigation/engine.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "full_store.h"

namespace torvane::mitigation {
namespace {

using torvane::testing::Gobgpd;

// What the orchestrator does too: the engine's speaker interface over the
// real speaker.
class SpeakerAdapter final : public BGPSpeaker {
 public:
  explicit SpeakerAdapter(bgp::Speaker& s) : s_(s) {}
  std::string AddBlackhole(const std::string& ip) override { return s_.AddBlackhole(ip); }
  std::string AddFlowSpec(const models::ScrubRule& rule) override { return s_.AddFlowSpec(rule); }
  void RemovePath(const std::string& name) override { s_.removePath(name); }
  bool IsEstablished() const override { return s_.IsEstablished(); }

 private:
  bgp::Speaker& s_;
};

// An internal session (the fixture's AS) with the fixture's gobgpd.
config::BGPConfig internalSession() {
  config::BGPConfig cfg;
  cfg.Enabled = true;
  cfg.LocalASN = 65000;
  cfg.RouterID = "10.255.0.2";
  cfg.Neighbors = {"127.0.0.1"};
  cfg.HoldTime = 9;
  return cfg;
}

bgp::SpeakerOptions towards(Gobgpd& router) {
  bgp::SpeakerOptions options;
  options.RemotePort = static_cast<uint16_t>(router.BgpPort());
  options.LocalAddress = "127.0.0.2";
  options.ConnectRetry = 1;
  return options;
}

TEST(EngineWithGobgpd, NullRouteAndFilterReachThePeerAndAreWithdrawn) {
  Gobgpd router;
  bgp::Speaker speaker(internalSession(), logging::Logger::Nop(), towards(router));
  speaker.Start();
  SpeakerAdapter adapter(speaker);

  ::torvane::testing::TempDir dir;
  storage::Database db(dir.file("torvane.db"));
  storage::MitigationDBStore store(db);
  Engine engine(MitigationConfig{3600}, "edge-a", logging::Logger::Nop(), store, nullptr);
  engine.SetBGPSpeaker(&adapter);
  engine.Start(false);

  ASSERT_TRUE(Gobgpd::WaitFor([&] { return speaker.IsEstablished() && router.NeighborState() == "established"; }))
      << router.Log();

  engine.ExecuteBlock("192.0.2.10", "null-route", {}, "test-1");
  engine.ExecuteBlock("192.0.2.20", "filter", {"198.51.100.7", "198.51.100.8"}, "test-2");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 1 && router.RibSize("ipv4-flowspec") == 2; }))
      << router.Rib("ipv4").dump() << router.Rib("ipv4-flowspec").dump();

  auto rib = router.Rib("ipv4");
  ASSERT_TRUE(rib.contains("192.0.2.10/32")) << rib.dump();
  bool blackholeCommunity = false;
  for (const auto& a : rib["192.0.2.10/32"][0]["attrs"]) {
    if (a.value("type", 0) == 8) {
      for (const auto& c : a["communities"]) blackholeCommunity |= c == 65535u * 65536u + 666u;
    }
  }
  EXPECT_TRUE(blackholeCommunity) << rib.dump();
  std::string rules = router.Rib("ipv4-flowspec").dump();
  EXPECT_NE(rules.find("198.51.100.7/32"), std::string::npos) << rules;
  EXPECT_NE(rules.find("198.51.100.8/32"), std::string::npos) << rules;
  EXPECT_NE(rules.find("192.0.2.20/32"), std::string::npos) << rules;

  engine.RemoveMitigation("192.0.2.10", "unblock:test-1");
  engine.RemoveMitigation("192.0.2.20", "unblock:test-2");
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 0 && router.RibSize("ipv4-flowspec") == 0; }))
      << router.Rib("ipv4").dump() << router.Rib("ipv4-flowspec").dump();
  EXPECT_TRUE(engine.GetActiveMitigations().empty());
  EXPECT_EQ(speaker.ActivePathCount(), 0);

  engine.Stop();
  speaker.Stop();
}

TEST(EngineWithGobgpd, ABlackholeWhoseRecordCannotBeSavedIsNeverUnknown) {
  Gobgpd router;
  bgp::Speaker speaker(internalSession(), logging::Logger::Nop(), towards(router));
  speaker.Start();
  SpeakerAdapter adapter(speaker);

  ::torvane::testing::TempDir dir;
  storage::Database db(dir.file("torvane.db"));
  storage::MitigationDBStore real(db);
  testing::FullDiskStore store(real);
  Engine engine(MitigationConfig{3600}, "edge-a", logging::Logger::Nop(), store, nullptr);
  engine.SetBGPSpeaker(&adapter);
  engine.Start(false);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return speaker.IsEstablished() && router.NeighborState() == "established"; }))
      << router.Log();

  store.full = true;
  EXPECT_EQ(engine.ExecuteBlock("192.0.2.30", "null-route", {}, "disk-full"), BlockResult::AppliedUnrecorded);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 1; })) << router.Rib("ipv4").dump();
  // The route is at the router: the mitigation is listed as in force and
  // announced, and says its record is missing.
  auto listed = engine.ListActive();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].TargetIP, "192.0.2.30");
  EXPECT_EQ(engine.Route(listed[0]), RouteState::Announced);
  EXPECT_NE(listed[0].LastError.find("database or disk is full"), std::string::npos);
  EXPECT_TRUE(real.ListActive().empty());

  // Once the disk has room the record is written, so a restart finds it.
  store.full = false;
  EXPECT_EQ(engine.RetryUnsavedRecords(), 0u);
  ASSERT_EQ(real.ListActive().size(), 1u);
  EXPECT_EQ(real.ListActive()[0].ID, listed[0].ID);

  EXPECT_TRUE(engine.RemoveMitigation("192.0.2.30", "unblock:disk-full"));
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 0; })) << router.Rib("ipv4").dump();
  EXPECT_TRUE(real.ListActive().empty());

  engine.Stop();
  speaker.Stop();
}

}  // namespace
}  // namespace torvane::mitigation
