// The console's manual FlowSpec rule on a started node with a real gobgpd:
// hand-made posts whose protocol or action the page's form does not offer
// are refused with the page's error, and neither the node's book nor the
// router gets a rule for them; every offered protocol and action reaches
// the router as the rule asked for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/gobgpd.h"
#include "bgp/speaker.h"
#include "orchestrator/orchestrator.h"
#include "api_listening.h"
#include "console_access.h"
#include "steps_support.h"

namespace torvane::orchestrator {

namespace {

using steps::Access;
using steps::Captured;
using namespace std::chrono_literals;

// gobgpd's traffic-rate attribute is type 16 (extended communities).
constexpr int kExtendedCommunities = 16;

// The router's rule whose destination is the target, if it has one.
std::optional<std::string> ruleKey(const nlohmann::json& rib, const std::string& target) {
  for (const auto& [rule, paths] : rib.items()) {
    if (rule.find("[destination: " + target + "/32]") != std::string::npos) return rule;
  }
  return std::nullopt;
}

// The traffic rate the router holds for the rule, as gobgpd writes it.
std::string rateOf(const nlohmann::json& rib, const std::string& rule) {
  for (const auto& path : rib[rule]) {
    for (const auto& attr : path["attrs"]) {
      if (attr.value("type", 0) == kExtendedCommunities) return attr.dump();
    }
  }
  return "";
}

class ManualFlowSpecTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) node_->Stop();
  }

  testing::TempDir dir_;
  Captured log_{"memberlist:"};
  std::unique_ptr<Orchestrator> node_;
};

TEST_F(ManualFlowSpecTest, OnlyTheOfferedProtocolsAndActionsReachTheRouter) {
  const int bgpPort = testing::FreeTcpPort();
  auto router = std::make_unique<testing::Gobgpd>(testing::Gobgpd::Options::DialingNode(bgpPort));
  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->SetupComplete = true;
  steps::withRouter(*cfg, bgpPort);
  node_ = std::make_unique<Orchestrator>("standalone", cfg, log_.logger(), "test", "");
  node_->Start();
  ASSERT_TRUE(steps::apiListening(*node_));
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router->NeighborState() == "established"; }, 60s)) << router->Log();
  Access access(*node_);
  ASSERT_TRUE(access.signIn());

  // Field values as a hand-made post carries them (form-encoded).
  struct Bad {
    const char* fields;
    const char* error;
  };
  const Bad bad[] = {
      {"protocol=bogus", "Invalid+protocol"},
      {"protocol=TCP", "Invalid+protocol"},
      {"protocol=6", "Invalid+protocol"},
      {"protocol=tcp%2Cudp", "Invalid+protocol"},
      {"protocol=udp%00", "Invalid+protocol"},
      {"protocol=sctp&action=discard", "Invalid+protocol"},
      {"protocol=udp&action=accept", "Invalid+action"},
      {"protocol=udp&action=rate_limit", "Invalid+action"},
      {"action=Discard", "Invalid+action"},
      {"action=+discard", "Invalid+action"},
  };
  std::vector<std::string> refusedTargets;
  int host = 10;
  for (const auto& b : bad) {
    SCOPED_TRACE(b.fields);
    const std::string target = "203.0.113." + std::to_string(host++);
    refusedTargets.push_back(target);
    EXPECT_EQ(access.post("/ui/bgp/flowspec", "target_ip=" + target + "&" + b.fields),
              std::string("/ui/bgp?error=") + b.error);
  }

  struct Good {
    const char* fields;
    const char* protocol;  // the router's protocol component; empty: none
    bool rateLimited;
  };
  const Good good[] = {
      {"", "", false},
      {"protocol=&action=discard", "", false},
      {"protocol=tcp", "[protocol: ==tcp]", false},
      {"protocol=udp&action=rate-limit", "[protocol: ==udp]", true},
      {"protocol=icmp&action=discard", "[protocol: ==icmp]", false},
      {"protocol=gre&action=rate-limit", "[protocol: ==gre]", true},
      {"protocol=+udp+", "[protocol: ==udp]", false},
  };
  std::vector<std::string> goodTargets;
  host = 40;
  for (const auto& g : good) {
    SCOPED_TRACE(g.fields);
    const std::string target = "203.0.113." + std::to_string(host++);
    goodTargets.push_back(target);
    EXPECT_EQ(access.post("/ui/bgp/flowspec", "target_ip=" + target + "&" + g.fields),
              "/ui/bgp?success=FlowSpec+added+for+" + target);
  }
  // The refused posts came first on the same session: once every good rule
  // is at the router, a refused one would be there too.
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] {
    const auto rib = router->Rib("ipv4-flowspec");
    for (const auto& t : goodTargets)
      if (!ruleKey(rib, t)) return false;
    return true;
  })) << router->Rib("ipv4-flowspec").dump()
      << log_.dump();

  const auto rib = router->Rib("ipv4-flowspec");
  EXPECT_EQ(rib.size(), std::size(good)) << rib.dump();
  for (size_t i = 0; i < std::size(good); ++i) {
    SCOPED_TRACE(good[i].fields);
    const std::string key = *ruleKey(rib, goodTargets[i]);
    if (*good[i].protocol) {
      EXPECT_NE(key.find(good[i].protocol), std::string::npos) << key;
    } else {
      EXPECT_EQ(key.find("[protocol:"), std::string::npos) << key;
    }
    // Discard is a rate of 0; rate-limit the default rate of a rule
    // without one, 12,500,000 bytes per second.
    const std::string rate = rateOf(rib, key);
    EXPECT_NE(rate.find(good[i].rateLimited ? "12500000" : "\"rate\":0"), std::string::npos) << rate;
  }
  for (const auto& t : refusedTargets) {
    EXPECT_FALSE(ruleKey(rib, t)) << t << " " << rib.dump();
  }
  // Nor did the node book one (the page's list and every later session
  // come from the book).
  for (const auto& p : node_->bgpSpeaker()->ListActivePaths()) {
    for (const auto& t : refusedTargets) EXPECT_NE(p.TargetIP, t) << p.RuleName;
  }
  EXPECT_EQ(node_->bgpSpeaker()->ListActivePaths().size(), std::size(good));
}

}  // namespace

}  // namespace torvane::orchestrator
