// The BGP routes and the status route over a live speaker in session with a
// real gobgpd: the answers follow the speaker's book and peers as the
// router sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "../support/gobgpd.h"
#include "api_fixture.h"
#include "bgp/speaker.h"
#include "../web/form_body.h"
#include "mitigation/engine.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using torvane::testing::Gobgpd;
using namespace std::chrono_literals;

// Runs the HTTP routes against real parts: a speaker peers with a gobgpd process, and an API
// server holding a pointer to that speaker answers requests made with a viewer's key. SetUp goes
// on to the server only once the session is established, so the tests start from a live peer and
// an empty book. Each test changes the book, through the speaker directly or through the console's
// forms, waits until the router's table shows the change, and then compares the REST answers with
// it.
class BGPRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    router = std::make_unique<Gobgpd>();
    config::BGPConfig c;
    c.Enabled = true;
    c.LocalASN = 65000;
    c.RouterID = "192.0.2.254";  // also the next hop; gobgpd refuses 127.x
    c.Neighbors = {"127.0.0.1"};
    c.HoldTime = 9;
    bgp::SpeakerOptions opts;
    opts.RemotePort = uint16_t(router->BgpPort());
    opts.LocalAddress = "127.0.0.2";
    opts.ConnectRetry = 1;
    speaker = std::make_unique<bgp::Speaker>(c, logging::Logger::Nop(), opts);
    speaker->Start();
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return speaker->IsEstablished(); })) << router->Log();
    // The fixture opens its stores in its constructor, so a key can be saved before the server
    // runs.
    key = f.addKey("viewer");  // every route here is a read
    f.Start([&](node::Components& d, Settings&) { d.mitigation.bgpSpeaker = speaker.get(); });
  }
  void TearDown() override {
    // TearDown also runs when SetUp threw, so the speaker may not exist yet. The server is still
    // up here and keeps its pointer; the object itself goes only after f.
    if (speaker) speaker->Stop();
  }
  // A status other than 200 is a non-fatal failure, so the body is still parsed and returned.
  // Requests meant to fail must use f.call instead.
  base::Json get(const std::string& path) {
    auto r = f.call("GET", path, APIFixture::bearer(key));
    EXPECT_EQ(r.StatusCode, 200) << path << ": " << r.Body;
    return base::Parse(r.Body);
  }
  // Sorted, so that expectations don't depend on the order in which the route lists paths.
  std::vector<std::string> ruleNames(const base::Json& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p["rule_name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: f stops its server first, and only then do the engine
  // and the speaker go, to which its components hold raw pointers.
  std::unique_ptr<Gobgpd> router;
  std::unique_ptr<bgp::Speaker> speaker;
  std::unique_ptr<mitigation::Engine> engine;  // outlives the server in f
  APIFixture f;
  std::string key;
};

TEST_F(BGPRoutes, StatusPeersAndPathsFollowTheSpeaker) {
  auto status = get("/api/v1/bgp/status");
  // Comparing the whole text also pins the order of the keys and catches an added field.
  EXPECT_EQ(
      status.dump(),
      R"({"enabled":true,"established":true,"local_asn":65000,"router_id":"192.0.2.254","active_paths":0,"peer_count":1})");
  auto peers = get("/api/v1/bgp/peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["neighbor_address"], "127.0.0.1");
  // The same number as LocalASN: the session is internal to one AS.
  EXPECT_EQ(peers[0]["peer_asn"], 65000);
  EXPECT_EQ(peers[0]["session_state"], "ESTABLISHED");
  EXPECT_EQ(peers[0]["afi_safis"].size(), 2u);

  // An empty book: the whole list is [], a filtered one null.
  struct Empty {
    std::string path;
    std::string body;
  } empties[] = {
      {"/api/v1/bgp/paths", "[]"},
      {"/api/v1/bgp/paths?type=", "[]"},
      {"/api/v1/bgp/paths?type=blackhole", "null"},
      {"/api/v1/bgp/paths/blackhole", "null"},
      {"/api/v1/bgp/paths/flowspec", "null"},
  };
  for (const auto& e : empties) EXPECT_EQ(get(e.path).dump(), e.body) << e.path;

  EXPECT_EQ(speaker->AddBlackhole("203.0.113.9"), "NR-203.0.113.9");
  models::ScrubRule rule;
  rule.TargetIP = "203.0.113.10";
  rule.Protocol = "udp";
  rule.SourcePort = 53;
  rule.Action = "discard";
  rule.VectorType = "dns_amplification";
  rule.RuleName = "SCRUB-203-0-113-10-DNS";
  EXPECT_EQ(speaker->AddFlowSpec(rule), rule.RuleName);
  // Each rule lands in its own table, the blackhole in ipv4 and the FlowSpec rule in
  // ipv4-flowspec, so one entry in each shows that both arrived.
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router->RibSize("ipv4") == 1 && router->RibSize("ipv4-flowspec") == 1; }))
      << router->Log();

  struct Listed {
    std::string path;
    std::vector<std::string> names;  // empty: the body is null
  } listed[] = {
      {"/api/v1/bgp/paths", {"NR-203.0.113.9", "SCRUB-203-0-113-10-DNS"}},
      {"/api/v1/bgp/paths?type=", {"NR-203.0.113.9", "SCRUB-203-0-113-10-DNS"}},
      {"/api/v1/bgp/paths?type=blackhole", {"NR-203.0.113.9"}},
      {"/api/v1/bgp/paths?type=flowspec", {"SCRUB-203-0-113-10-DNS"}},
      {"/api/v1/bgp/paths/blackhole", {"NR-203.0.113.9"}},
      {"/api/v1/bgp/paths/flowspec", {"SCRUB-203-0-113-10-DNS"}},
  };
  for (const auto& l : listed) {
    SCOPED_TRACE(l.path);
    auto body = get(l.path);
    if (l.names.empty()) {
      EXPECT_TRUE(body.is_null()) << body.dump();
    } else {
      EXPECT_EQ(ruleNames(body), l.names);
    }
  }
  // The filter is case-sensitive, and an unknown value is an error rather than an empty list.
  auto other = f.call("GET", "/api/v1/bgp/paths?type=BLACKHOLE", APIFixture::bearer(key));
  EXPECT_EQ(other.StatusCode, 400);
  EXPECT_EQ(other.Body, R"({"error":"query parameter type: \"BLACKHOLE\" is not one of blackhole, flowspec"})");
  auto fs = get("/api/v1/bgp/paths/flowspec")[0];
  EXPECT_EQ(fs["path_type"], "flowspec");
  EXPECT_EQ(fs["target_ip"], "203.0.113.10");
  EXPECT_EQ(fs["protocol"], "udp");
  EXPECT_EQ(fs["source_port"], 53);
  EXPECT_EQ(get("/api/v1/bgp/status")["active_paths"], 2);

  auto node = get("/api/v1/status");
  EXPECT_EQ(node["bgp_enabled"], true);
  EXPECT_EQ(node["bgp_established"], true);
  EXPECT_EQ(node["bgp_active_paths"], 2);
  EXPECT_EQ(node["active_blocks"], 0);  // no mitigation engine here

  // A withdrawal leaves the router and the answers alike.
  speaker->removePath("NR-203.0.113.9");
  // Only the ipv4 table empties; the FlowSpec rule stays, so the count of active paths below falls
  // from 2 to 1.
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router->RibSize("ipv4") == 0; })) << router->Log();
  EXPECT_TRUE(get("/api/v1/bgp/paths/blackhole").is_null());
  EXPECT_EQ(ruleNames(get("/api/v1/bgp/paths")), std::vector<std::string>{"SCRUB-203-0-113-10-DNS"});
  EXPECT_EQ(get("/api/v1/status")["bgp_active_paths"], 1);

  // The session goes down: the status routes say so.
  router.reset();
  // The speaker notices the loss asynchronously, hence the wait. The router is already gone, so
  // this failure message can't print its log as the others do.
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return !speaker->IsEstablished(); }));
  EXPECT_EQ(get("/api/v1/bgp/status")["established"], false);
  EXPECT_EQ(get("/api/v1/status")["bgp_established"], false);
  EXPECT_EQ(get("/api/v1/status")["bgp_enabled"], true);
  // While the speaker tries to reconnect its state may vary, so the check only rules out
  // ESTABLISHED.
  EXPECT_NE(get("/api/v1/bgp/peers")[0]["session_state"], "ESTABLISHED");
}

// Two manual FlowSpec rules for one target from the console's BGP page,
// matching different traffic: both reach the router and the REST list,
// each under its own name, and withdrawing one leaves the other.
TEST_F(BGPRoutes, TwoManualFlowSpecRulesForOneTargetStandSideBySide) {
  // SetUp's server has no engine. It must be stopped before Start runs again, because Start
  // assigns a new thread to `serving`, and assigning over a joinable thread ends the process. The
  // stores stay open, so the key from SetUp remains valid.
  f.stop();
  engine = std::make_unique<mitigation::Engine>(mitigation::MitigationConfig{3600}, "edge-test", logging::Logger::Nop(),
                                                *f.mitigations, nullptr, f.clock);
  // Accepts every address, so the result doesn't depend on what the fixture's stores list as
  // protected.
  engine->SetBlockScope([](const std::string&) { return true; });
  engine->Start(false);
  // Written directly, without the lock configAccess takes, while no server is running to read it.
  f.cfg->SetupComplete = true;
  f.Start([&](node::Components& d, Settings&) {
    // Start rebuilds the components from the base set, so the speaker has to be given again along
    // with the engine.
    d.mitigation.bgpSpeaker = speaker.get();
    d.mitigation.mitigator = engine.get();
  });
  const std::string cookie = f.sessionCookie("operator");
  auto page = f.call("GET", "/ui/bgp", {{"Cookie", cookie}});
  ASSERT_EQ(page.StatusCode, 200) << page.Body;
  std::smatch m;
  // The pattern contains )" itself, which would end a plain raw string early, hence the `re`
  // delimiter.
  ASSERT_TRUE(std::regex_search(page.Body, m, std::regex(R"re(name="csrf_token" value="([^"]*)")re")));
  const std::string csrf = m[1];
  // The form is taken by value, so the token is added to a copy. A redirect alone doesn't prove
  // the action worked; the success= in its Location does.
  auto post = [&](const std::string& path, torvane::testing::Form form) {
    form.emplace_back("csrf_token", csrf);
    auto r = f.call("POST", path, {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    torvane::testing::FormBody(form));
    EXPECT_EQ(r.StatusCode, 302) << path << ": " << r.Body;
    EXPECT_NE(r.Get("Location").find("success="), std::string::npos) << r.Get("Location");
  };
  // With no source given the name is built from target and protocol, MANUAL-203-0-113-20-UDP; the
  // next rule's name also carries SRC-198-51-100-7, which keeps the two apart.
  post("/ui/bgp/flowspec", {{"target_ip", "203.0.113.20"}, {"protocol", "udp"}});
  post("/ui/bgp/flowspec", {{"target_ip", "203.0.113.20"}, {"source_ip", "198.51.100.7"}, {"protocol", "tcp"}});

  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router->RibSize("ipv4-flowspec") == 2; }))
      << router->Rib("ipv4-flowspec").dump();
  auto listed = get("/api/v1/bgp/paths");
  EXPECT_EQ(ruleNames(listed),
            (std::vector<std::string>{"MANUAL-203-0-113-20-SRC-198-51-100-7-TCP", "MANUAL-203-0-113-20-UDP"}));
  for (const auto& p : listed) EXPECT_EQ(p["target_ip"], "203.0.113.20") << p.dump();

  post("/ui/bgp/withdraw/MANUAL-203-0-113-20-UDP", {});
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router->RibSize("ipv4-flowspec") == 1; }))
      << router->Rib("ipv4-flowspec").dump();
  const std::string left = router->Rib("ipv4-flowspec").begin().key();
  EXPECT_NE(left.find("[source: 198.51.100.7/32]"), std::string::npos) << left;
  EXPECT_NE(left.find("[protocol: ==tcp]"), std::string::npos) << left;
  EXPECT_EQ(ruleNames(get("/api/v1/bgp/paths")), std::vector<std::string>{"MANUAL-203-0-113-20-SRC-198-51-100-7-TCP"});
}

}  // namespace
}  // namespace torvane::api
