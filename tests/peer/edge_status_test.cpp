// The edge status a node sends its peers, read from its configuration and
// received by a real peer over loopback.
#include "peer/edge_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "config/config.h"
#include "peer/manager.h"
#include "peer_test_support.h"
#include "temp_dir.h"

namespace torvane::peer {
namespace {

using namespace std::chrono_literals;

// The public address may carry a password and a token for the node's own
// requests; peers receive and show where it leads, never those.
TEST(EdgeStatusTest, PeersReceiveThePublicAddressWithoutCredentials) {
  config::Config cfg;
  cfg.Edge.Name = "edge-b";
  cfg.Edge.Region = "eu-test";
  cfg.Edge.PublicAddr = "https://edge:edgepw77@edge.example:8443/;sid=edgesid66?token=edgetok55#frag";
  const EdgeStatusData own = GatherEdgeStatus({.config = &cfg}, logging::Logger::Nop());
  EXPECT_EQ(own.PublicAddr, "https://edge.example:8443/");

  const ManagerOptions o = test::quickOptions();
  const int64_t portA = testing::FreeTcpPort();
  Manager b("edge-b", 0, {test::local(portA)}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), o);
  b.SetStatusProvider([&] { return std::optional(GatherEdgeStatus({.config = &cfg}, logging::Logger::Nop())); });
  b.Start();
  Manager a("edge-a", portA, {test::local(b.ListenPort())}, nullptr, logging::Logger::Nop(),
            base::SystemClock::Instance(), o);
  a.Start();

  ASSERT_TRUE(test::waitFor([&] { return a.GetEdgeStatus("edge-b").has_value(); }));
  const KnownPeer seen = *a.GetEdgeStatus("edge-b");
  ASSERT_TRUE(seen.Status);
  EXPECT_EQ(seen.Status->Region, "eu-test");
  EXPECT_EQ(seen.Status->PublicAddr, "https://edge.example:8443/");
  const std::string shown = base::Dump(KnownPeerToJson(seen));
  for (const char* secret : {"edgepw77", "edgesid66", "edgetok55", "frag"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
}

}  // namespace
}  // namespace torvane::peer
