// The dashboard feeds, the edge pages, the network statistics and the
// traffic map, answered by the console's handlers over real trackers, a
// real peer manager's status table, a real SQLite store and a GeoIP
// database written for the test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <memory>

#include "config/store.h"
#include "detection/engine.h"
#include "detection/patterns.h"
#include "detection/reputation.h"
#include "detection/traffic_classifier.h"
#include "geoip/geoip.h"
#include "ipfix/tracker.h"
#include "../support/mmdb_fixture.h"
#include "peer/manager.h"
#include "storage/database.h"
#include "storage/service_profiles_db.h"
#include "../support/temp_dir.h"
#include "web/console.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

// Each case sets up a Rig, attaches the collaborators it needs to the rig's deps, and calls one
// page or feed handler through a one-route router, then checks the status, text or JSON that comes
// back. Time comes from the rig's manual clock, which the trackers, stores and peer manager share,
// so rates, ages and sample times follow from the Advance calls. The console is built on the first
// request from the deps and settings of that moment, so a case must fill both before it asks for
// anything. Traffic is made with the flow helper and reaches the pages through a FlowTracker.
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// Builds one flow record with a fixed source port and 100 octets per packet, so an expected bit
// rate is packets * 100 * 8 divided by the window. A case that needs another packet size
// overwrites Octets afterwards.
ipfix::Flow flow(uint32_t src, uint32_t dst, uint8_t proto, uint64_t packets, uint16_t dstPort = 443,
                 ipfix::FlowDirection dir = ipfix::FlowDirection::Inbound) {
  ipfix::Flow f;
  f.SrcIP = src;
  f.DstIP = dst;
  f.SrcPort = 40000;
  f.DstPort = dstPort;
  f.Protocol = proto;
  f.Packets = packets;
  f.Octets = packets * 100;
  f.Direction = dir;
  return f;
}

// What a case gets to see of a response. The location stays empty unless the handler set a
// Location header, so a redirect is checked by status and location together.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  // Parses the body anew on every call; cases that read several fields keep the result in a local.
  base::Json json() const { return base::Json::parse(body); }
};

// A console handler over the collaborators a case gives it; requests run
// through a router that holds only the route asked for (no session check:
// these cases are about the answers).
struct Rig {
  // Declared before settings and handler because settings holds a pointer to it and the handler
  // works with that pointer. Members are destroyed in reverse order, so the clock outlives the
  // handler.
  base::ManualClock clock;
  config::Store store;
  node::Components deps;
  Settings settings;
  // Empty until h() is first called. Resetting it makes the next request build a new console from
  // the current deps.
  std::unique_ptr<WebConsole> handler;

  // Points the settings at the rig's own clock and takes the start time from it, so no time has
  // passed until a case advances the clock. The local edge gets a name and a region but no
  // coordinates, which keeps it off the map unless a case adds them.
  Rig() {
    settings.sessionKey = std::string(32, 'k');
    settings.version = "1.2.3";
    settings.clock = &clock;
    settings.startTime = clock.Now();
    store.Update([](config::Config& c) {
      c.SetupComplete = true;
      c.Edge.Name = "edge-local";
      c.Edge.Region = "eu-west";
    });
  }

  // Builds the console on first use and returns the same one afterwards, so state such as the
  // chart's points and the shared snapshot lasts across the requests of a case. Changes to deps or
  // settings made after that first use call for a handler.reset().
  WebConsole& h() {
    if (!handler)
      handler = std::make_unique<WebConsole>(logging::Logger::Nop(), ConfigSource::Of(store), settings, deps);
    return *handler;
  }
  // The family a route's handler belongs to.
  template <class F>
  const F& family() {
    // The choice is made at compile time because the two branches return different types; with a
    // plain if, the branch for the other family would fail to compile.
    if constexpr (std::is_same_v<F, DashboardPages>) {
      return h().Dashboard();
    } else {
      return h().Edges();
    }
  }

  // Sends one GET through a fresh router and copies out the result. F is deduced from the member
  // pointer, so naming the method also picks the object it runs on. Route and path are separate
  // for patterns with a parameter: the route "/ui/edges/:name" with the path "/ui/edges/nowhere"
  // hands the handler the name "nowhere".
  template <class F>
  Answer call(const std::string& route, const std::string& path, void (F::*method)(http::Context&) const) {
    const F& hh = family<F>();
    http::Router router;
    // The reference to the handler family is good for the whole request because the rig owns the
    // console; the router itself lives only until this function returns.
    router.Get(route, [&hh, method](http::Context& c) { (hh.*method)(c); });
    http::ServerRequest req;
    req.Method = "GET";
    req.Path = path;
    http::ServerResponse res;
    router.Serve(req, res);
    Answer a{res.Status, res.Body, ""};
    for (const auto& [k, v] : res.Header) {
      if (k == "Location") a.location = v;
    }
    return a;
  }
  // For routes without parameters, where the pattern and the requested path are the same text.
  template <class F>
  Answer get(const std::string& path, void (F::*method)(http::Context&) const) {
    return call(path, path, method);
  }
};

// ---- without collaborators -----------------------------------------------------------------

TEST(DashboardFeeds, WithoutCollaboratorsAnswerTheirEmptyForms) {
  // Nothing is put into deps, so each handler below has to cope with absent trackers, managers and
  // stores.
  Rig rig;
  auto protocols = rig.get("/htmx/dashboard-protocols", &DashboardPages::HTMXDashboardProtocols);
  ASSERT_EQ(protocols.status, 200);
  auto p = protocols.json();
  // The three named protocols are listed even with no traffic, each at zero. Collecting the names
  // in a set leaves their order open here.
  ASSERT_EQ(p.size(), 3u);
  std::set<std::string> names;
  for (const auto& e : p) {
    names.insert(e["name"].get<std::string>());
    EXPECT_EQ(e["packets"], 0);
    EXPECT_EQ(e["pct"], 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"TCP", "UDP", "ICMP"}));

  struct Case {
    const char* path;
    std::function<Answer(Rig&, const char*)> fetch;
    const char* body;
  };
  // Wraps a member pointer of either handler family in one callable type, so that a single table
  // can hold methods of both classes.
  auto via = [](auto method) { return [method](Rig& r, const char* path) { return r.get(path, method); }; };
  // The raw bodies are compared, not the parsed values, because "null" and "[]" are different
  // answers that a check for emptiness would not tell apart. The map feed is an empty list
  // although there is a local edge, since that edge has no coordinates.
  for (const Case& c :
       {Case{"/htmx/dashboard-top-destinations", via(&DashboardPages::HTMXDashboardTopDestinations), "null"},
        Case{"/htmx/dashboard-top-sources", via(&DashboardPages::HTMXDashboardTopSources), "null"},
        Case{"/htmx/dashboard-service-types", via(&DashboardPages::HTMXDashboardServiceTypes), "null"},
        Case{"/htmx/dashboard-traffic", via(&DashboardPages::HTMXDashboardTraffic), "[]"},
        Case{"/htmx/edge-map-data", via(&EdgePages::HTMXEdgeMapData), "[]"}}) {
    auto a = c.fetch(rig, c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }

  // The local edge alone, with its active path count in "Routers".
  auto rows = rig.get("/htmx/edges", &EdgePages::HTMXEdges);
  EXPECT_EQ(rows.status, 200);
  EXPECT_NE(rows.body.find("edge-local"), std::string::npos);
  EXPECT_NE(rows.body.find("Local"), std::string::npos);
  EXPECT_NE(rows.body.find("<td>0.0 / 0.0</td>"), std::string::npos);

  auto netstats = rig.get("/ui/netstats", &EdgePages::NetStats);
  EXPECT_EQ(netstats.status, 200);
  EXPECT_NE(netstats.body.find("No flow data available. Ensure IPFIX collector is enabled and receiving flows."),
            std::string::npos);
  EXPECT_EQ(netstats.body.find("Top IP Offenders"), std::string::npos);

  auto map = rig.get("/ui/trafficmap", &EdgePages::TrafficMap);
  EXPECT_EQ(map.status, 200);
  EXPECT_NE(map.body.find("Waiting for geo-resolved traffic data..."), std::string::npos);
  EXPECT_NE(map.body.find(R"(data-countries="[]")"), std::string::npos);

  // The local edge's own name is not a peer.
  auto detail = rig.call("/ui/edges/:name", "/ui/edges/edge-local", &EdgePages::EdgeDetail);
  EXPECT_EQ(detail.status, 302);
  EXPECT_EQ(detail.location, "/ui/edges");
}

// The mode is changed before the first request, since the console receives the settings when it is
// built. The page must then show the controller's layout with a count of 0 and its hints in place
// of lists.
TEST(DashboardFeeds, ControllerDashboardWithoutMeshShowsNoSensors) {
  Rig rig;
  rig.settings.mode = "controller";
  auto a = rig.get("/ui/dashboard", &DashboardPages::Dashboard);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Controller Dashboard"), std::string::npos);
  EXPECT_NE(a.body.find(R"(<div id="mesh-members" class="text-2xl font-semibold">0</div>)"), std::string::npos);
  EXPECT_NE(a.body.find("No sensors connected. Configure <code>mesh.seed_nodes</code>"), std::string::npos);
  EXPECT_NE(a.body.find("No global attacks detected across the sensor mesh."), std::string::npos);
}

// ---- the traffic chart -----------------------------------------------------------------------

TEST(DashboardFeeds, TrafficChartIsSampledByTheTimerNotByViewers) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  std::vector<ipfix::Flow> flows = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 1), 6, 1'000'000)};
  tracker.RecordFlows(flows);
  // Moves time on after recording so that the tracker has an elapsed window to work rates out
  // over.
  rig.clock.Advance(10s);

  // Taken just before the first sample, so the samples carry the times firstT, firstT + 10 and so
  // on up to firstT + 600. That is 61 samples for a chart that keeps 60, which leaves firstT + 10
  // as the oldest point.
  const int64_t firstT = base::UnixSeconds(rig.clock.Now());
  for (int i = 0; i < 61; ++i) {
    rig.h().Traffic().Sample();
    rig.clock.Advance(10s);
  }
  // Polls of any number of viewers add nothing.
  rig.get("/htmx/dashboard-traffic", &DashboardPages::HTMXDashboardTraffic);
  auto points = rig.get("/htmx/dashboard-traffic", &DashboardPages::HTMXDashboardTraffic).json();
  ASSERT_EQ(points.size(), 60u);
  EXPECT_EQ(points.front()["t"], firstT + 10) << "the first point was dropped";
  EXPECT_GT(points.front()["in"].get<double>(), 0);
  EXPECT_EQ(points.front()["out"], 0);
}

// Start and Stop must each bear being called twice. There is no figure to check: the case passes
// when all four calls return, so a hang or a crash is what would show a broken pair.
TEST(DashboardFeeds, SamplerStartsAndStopsWithTheHandler) {
  Rig rig;
  rig.h().Start();
  rig.h().Start();  // a second start keeps the one task
  rig.h().Stop();
  rig.h().Stop();
  SUCCEED();
}

// ---- protocols and top lists ----------------------------------------------------------------

TEST(DashboardFeeds, ProtocolSharesOfTheTopFlowPairs) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  // Protocol 6 is TCP and 47 is GRE, which has no entry of its own and falls under "Other". The
  // shares are of packets: 300 of 400 is 75 percent and 100 of 400 is 25.
  std::vector<ipfix::Flow> flows = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 1), 6, 300),
                                    flow(ip4(198, 51, 100, 2), ip4(192, 0, 2, 1), 47, 100)};
  tracker.RecordFlows(flows);
  auto p = rig.get("/htmx/dashboard-protocols", &DashboardPages::HTMXDashboardProtocols).json();
  // UDP and ICMP stay in the list at zero, and "Other" joins the three fixed names because it has
  // packets. The entries with traffic come first, the larger ahead.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["name"], "TCP");
  EXPECT_EQ(p[0]["packets"], 300);
  EXPECT_EQ(p[0]["pct"], 75);
  EXPECT_EQ(p[0]["color"], "#3b82f6");
  EXPECT_EQ(p[1]["name"], "Other");
  EXPECT_EQ(p[1]["pct"], 25);
  EXPECT_EQ(p[1]["color"], "#6b7280");
  for (int i : {2, 3}) {
    EXPECT_EQ(p[i]["packets"], 0);
    EXPECT_EQ(p[i]["pct"], 0);
  }
}

// Follows the same three flows through both lists and checks what each row takes from elsewhere:
// the service type from the stored profile, the reputation from the engine's tracker.
TEST(DashboardFeeds, TopDestinationsAndSourcesOverTheWindow) {
  Rig rig;
  torvane::testing::TempDir tmp;
  storage::Database db(tmp.file("t.db"));
  storage::ServiceProfileDBStore profiles(db, rig.clock);
  models::ServiceProfile web;
  web.IP = "192.0.2.10";
  web.ServiceType = "web";
  profiles.Save(web);
  rig.deps.storage.serviceProfileStore = &profiles;

  config::DetectionConfig dc;
  detection::Engine engine(dc, logging::Logger::Nop(), rig.clock);
  auto reputation = std::make_shared<detection::ReputationTracker>(logging::Logger::Nop(), rig.clock);
  // The address scored here is the source of the outbound flow below, so one source row has a
  // reputation and the other stays at 0.
  reputation->RecordAttackSources({"192.0.2.20"}, 1.0);
  engine.SetReputationTracker(reputation);
  rig.deps.detection.detectionEngine = &engine;

  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  std::vector<ipfix::Flow> flows = {
      flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 10), 6, 2000), flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 11), 6, 1000),
      flow(ip4(192, 0, 2, 20), ip4(203, 0, 113, 5), 17, 500, 53, ipfix::FlowDirection::Outbound)};
  tracker.RecordFlows(flows);
  rig.clock.Advance(10s);

  auto dest = rig.get("/htmx/dashboard-top-destinations", &DashboardPages::HTMXDashboardTopDestinations).json();
  // Every flow counts for its destination as inbound and for its source as
  // outbound traffic of the window.
  ASSERT_EQ(dest.size(), 3u);
  EXPECT_EQ(dest[0]["ip"], "192.0.2.10");
  EXPECT_EQ(dest[0]["service_type"], "web");
  EXPECT_EQ(dest[1]["service_type"], "generic") << "no stored profile";
  // The expected rates divide by the window the tracker reports, not by the ten seconds the clock
  // moved. The first row has 2000 packets of 100 octets, which is 1,600,000 bits over that window.
  const double w = tracker.GetSnapshot(0).WindowSeconds;
  EXPECT_DOUBLE_EQ(dest[0]["inbound_bps"].get<double>(), 2000 * 100 * 8 / w);
  EXPECT_DOUBLE_EQ(dest[0]["inbound_pps"].get<double>(), 2000 / w);
  EXPECT_EQ(dest[0]["sources"], 1);

  auto src = rig.get("/htmx/dashboard-top-sources", &DashboardPages::HTMXDashboardTopSources).json();
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[0]["ip"], "198.51.100.1");
  EXPECT_EQ(src[0]["reputation"], 0);
  EXPECT_EQ(src[1]["ip"], "192.0.2.20");
  EXPECT_EQ(src[1]["country"], "") << "no GeoIP tracker";
  EXPECT_GT(src[1]["reputation"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(src[1]["pps"].get<double>(), 500 / w);
}

TEST(DashboardFeeds, ServiceTypesOfTheTrackersTraffic) {
  Rig rig;
  detection::TrafficClassifier classifier(logging::Logger::Nop(), rig.clock);
  rig.deps.detection.trafficClassifier = &classifier;
  // A classifier without traffic: nothing to report.
  EXPECT_EQ(rig.get("/htmx/dashboard-service-types", &DashboardPages::HTMXDashboardServiceTypes).body, "null");

  // The request above has already built the console without a flow tracker. Dropping it lets the
  // next request build one that gets the tracker attached below.
  rig.handler.reset();
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  std::vector<ipfix::Flow> flows = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 10), 6, 1000)};
  tracker.RecordFlows(flows);
  rig.clock.Advance(10s);
  auto list = rig.get("/htmx/dashboard-service-types", &DashboardPages::HTMXDashboardServiceTypes).json();
  // The classifier has been taught nothing about this destination, so its whole traffic lands in
  // the one "unclassified" entry at 100 percent.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "unclassified");
  EXPECT_EQ(list[0]["pct"], 100);
  EXPECT_EQ(list[0]["color"], "#6b7280");
  EXPECT_GT(list[0]["packets"].get<double>(), 0);
}

TEST(DashboardFeeds, TopListsShareOneSnapshotThatTheSamplerRenews) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  std::vector<ipfix::Flow> first = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 10), 6, 1000)};
  tracker.RecordFlows(first);
  rig.clock.Advance(1s);
  // Counts the rows of the destination feed, one for each distinct destination in the snapshot
  // being served. The first call also builds the console.
  auto count = [&] {
    return rig.get("/htmx/dashboard-top-destinations", &DashboardPages::HTMXDashboardTopDestinations).json().size();
  };
  EXPECT_EQ(count(), 1u);
  // A new destination from the same source, so a renewed snapshot shows two rows and the old one
  // still shows one. The clock stands still from here on, which leaves Sample as the only cause of
  // the change.
  std::vector<ipfix::Flow> second = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 11), 6, 500)};
  tracker.RecordFlows(second);
  // Viewers' polls read the copy in force; the sampler's tick renews it.
  EXPECT_EQ(count(), 1u);
  rig.h().Traffic().Sample();
  EXPECT_EQ(count(), 2u);
}

// ---- edges -----------------------------------------------------------------------------------

TEST(EdgePages, PeersByLastSeenWithHostileNamesShownAsText) {
  // Three peers are heard one second apart, at 0, 1 and 2 s, and the pages are read at 91 s. Their
  // ages are then 91, 90 and 89 s, which puts one peer just past the online limit and one exactly
  // on it.
  Rig rig;
  // Statuses every 60 s: the manager keeps a silent edge for three of
  // them, long enough for the page to show it offline at 91 s.
  peer::ManagerOptions slow;
  slow.statusInterval = 60s;
  peer::Manager peers("edge-local", 0, {}, nullptr, logging::Logger::Nop(), rig.clock, slow);
  rig.deps.cluster.peerManager = &peers;
  // Gives the local edge a place on the map; at 0,0 it would be left out like the peer "nowhere".
  rig.store.Update([](config::Config& c) {
    c.Edge.Latitude = 50.1;
    c.Edge.Longitude = 8.7;
  });
  auto status = [](std::string name, double lat, double lng) {
    peer::EdgeStatusData s;
    s.Name = std::move(name);
    s.Region = "us-east";
    s.Latitude = lat;
    s.Longitude = lng;
    s.ActiveAttacks = 2;
    s.InboundGbps = 1.25;
    return s;
  };
  peers.UpdateEdgeStatus("old-edge", status("old-edge", 40, -74), "10.0.0.1:9090");
  rig.clock.Advance(1s);
  peers.UpdateEdgeStatus("<script>alert(1)</script>", status("<script>alert(1)</script>", 35, 139), "10.0.0.2:9090");
  rig.clock.Advance(1s);
  peers.UpdateEdgeStatus("nowhere", status("nowhere", 0, 0), "10.0.0.3:9090");
  // old-edge was heard 91 s ago, the hostile one exactly 90 s ago.
  rig.clock.Advance(89s);

  auto rows = rig.get("/htmx/edges", &EdgePages::HTMXEdges);
  ASSERT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body.find("<script>"), std::string::npos);
  EXPECT_NE(rows.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // 1.25 lies exactly halfway between two one-decimal figures and can be held exactly in binary,
  // so the formatting rounds it to the even digit, 1.2 and not 1.3.
  EXPECT_NE(rows.body.find("<td>1.2 / 0.0</td>"), std::string::npos);

  auto markers = rig.get("/htmx/edge-map-data", &EdgePages::HTMXEdgeMapData).json();
  std::map<std::string, base::Json> byName;
  // Indexed by name so that the checks do not depend on the order of the markers.
  for (const auto& m : markers) byName[m["name"].get<std::string>()] = m;
  ASSERT_EQ(byName.size(), 3u) << "the edge at 0,0 is not on the map";
  EXPECT_EQ(byName["edge-local"]["status"], "local");
  EXPECT_EQ(byName["edge-local"]["routers"], "0");
  EXPECT_EQ(byName["edge-local"]["is_local"], true);
  EXPECT_EQ(byName["old-edge"]["status"], "offline");
  // Exactly 90 s still counts as online, while 91 s is offline. The name stands unescaped in the
  // JSON; the escaping belongs to the HTML rows.
  EXPECT_EQ(byName["<script>alert(1)</script>"]["status"], "online");
  EXPECT_EQ(byName["old-edge"]["attacks"], 2);

  auto page = rig.get("/ui/edges", &EdgePages::Edges);
  ASSERT_EQ(page.status, 200);
  // The count covers the local edge and all three peers, including the one without coordinates
  // that the map omits.
  EXPECT_NE(page.body.find("4 edge(s) in mesh"), std::string::npos);
  // Searches for the tag together with the hostile payload, so script elements of the page itself
  // would not trip the check.
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);

  // An edge that is missing from the map still has its detail page; an unknown name is sent back
  // to the list.
  EXPECT_EQ(rig.call("/ui/edges/:name", "/ui/edges/nowhere", &EdgePages::EdgeDetail).status, 200);
  auto unknown = rig.call("/ui/edges/:name", "/ui/edges/unknown", &EdgePages::EdgeDetail);
  EXPECT_EQ(unknown.status, 302);
  EXPECT_EQ(unknown.location, "/ui/edges");
}

// ---- network statistics ---------------------------------------------------------------------------

TEST(NetStatsPage, ProtocolsClassesOffendersAndDetectionTiles) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  config::DetectionConfig dc;
  detection::Engine engine(dc, logging::Logger::Nop(), rig.clock);
  auto reputation = std::make_shared<detection::ReputationTracker>(logging::Logger::Nop(), rig.clock);
  reputation->RecordAttackSources({"203.0.113.66", "203.0.113.66", "203.0.113.66", "203.0.113.66", "203.0.113.66"},
                                  4.0);
  engine.SetReputationTracker(reputation);
  engine.SetPatternMatcher(std::make_shared<detection::PatternMatcher>());
  rig.deps.detection.detectionEngine = &engine;

  // Four protocols with 100, 50, 850 and 150 packets, 1150 in all. The GRE and ICMP flows have
  // port 0, as those protocols carry no ports; 443 and 53 are there for the traffic classes.
  std::vector<ipfix::Flow> flows = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 1), 47, 100, 0),
                                    flow(ip4(198, 51, 100, 2), ip4(192, 0, 2, 1), 1, 50, 0),
                                    flow(ip4(198, 51, 100, 3), ip4(192, 0, 2, 2), 6, 850, 443),
                                    flow(ip4(198, 51, 100, 3), ip4(192, 0, 2, 2), 17, 150, 53)};
  tracker.RecordFlows(flows);
  rig.clock.Advance(10s);

  auto page = rig.get("/ui/netstats", &EdgePages::NetStats);
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  // Name order, GRE under "Other".
  size_t icmp = b.find(R"(data-protocol="ICMP")"), other = b.find(R"(data-protocol="Other")"),
         tcp = b.find(R"(data-protocol="TCP")"), udp = b.find(R"(data-protocol="UDP")");
  ASSERT_NE(icmp, std::string::npos);
  EXPECT_LT(icmp, other);
  EXPECT_LT(other, tcp);
  EXPECT_LT(tcp, udp);
  // 100 of 1150 packets is 8.69 percent, shown as 8.7.
  EXPECT_NE(b.find("100 pkts (8.7%)"), std::string::npos) << b.substr(other, 300);
  EXPECT_NE(b.find("Traffic Classification"), std::string::npos);
  EXPECT_NE(b.find(R"(data-class="Web")"), std::string::npos);
  EXPECT_NE(b.find("Top IP Offenders (Reputation)"), std::string::npos);
  EXPECT_NE(b.find("203.0.113.66"), std::string::npos);
  EXPECT_EQ(b.find("No flow data available"), std::string::npos);
}

// A tracker is attached but has recorded nothing. The totals still appear, at least the inbound
// tile, while the sections that would have no rows are left out with their headings.
TEST(NetStatsPage, NoPortDataLeavesTheClassificationOut) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  auto page = rig.get("/ui/netstats", &EdgePages::NetStats);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Traffic Classification"), std::string::npos);
  EXPECT_EQ(page.body.find("Protocol Distribution"), std::string::npos);
  EXPECT_NE(page.body.find("Inbound Packets"), std::string::npos);
}

// A few tens of Mbit/s read as what they are on the dashboard's tiles, the
// top bar and the network statistics, never as 0.0 Gbps.
TEST(NetStatsPage, RatesThatFlowNeverReadZero) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  rig.deps.flows.flowTracker = &tracker;
  ipfix::Flow f = flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 1), 6, 25'000);
  // Replaces the helper's 100 octets per packet. With those the flow would be 2 Mbit/s over 10 s,
  // or 0.002 Gbps, too little for the pattern below.
  f.Octets = 25'000 * 1500;  // 37.5 MB: 30 Mbit/s over 10 s, 15 over 20
  std::vector<ipfix::Flow> flows = {f};
  tracker.RecordFlows(flows);
  rig.clock.Advance(10s);

  // Accepts a figure whose second decimal is not zero, such as 0.03 for 30 Mbit/s or 0.015 for 15,
  // so either window passes. A plain 0.0 does not match, and neither does 0.00.
  const std::regex rate(R"(^0\.0[1-9][0-9]*$)");
  // Cuts out the text between two pieces of markup. If the first is not on the page the result is
  // "(missing)", which fails the match and then shows up in the failure message, so a changed id
  // is not mistaken for a wrong rate.
  auto figure = [](const std::string& body, const std::string& before, const std::string& after) {
    size_t at = body.find(before);
    if (at == std::string::npos) return std::string("(missing)");
    at += before.size();
    return body.substr(at, body.find(after, at) - at);
  };
  std::string netstats = rig.get("/ui/netstats", &EdgePages::NetStats).body;
  std::string shown = figure(netstats, R"(id="ns-in-bw" class="text-2xl font-semibold">)", " Gbps<");
  EXPECT_TRUE(std::regex_match(shown, rate)) << shown;
  std::string dashboard = rig.get("/ui/dashboard", &DashboardPages::Dashboard).body;
  shown = figure(dashboard, R"(id="tile-inbound" class="text-2xl font-semibold text-blue-400">)", " <span");
  EXPECT_TRUE(std::regex_match(shown, rate)) << shown;
  std::string topbar = rig.get("/htmx/topbar-stats", &DashboardPages::HTMXTopBarStats).body;
  shown = figure(topbar, R"(id="topbar-in" class="font-semibold text-blue-400">)", "</span>");
  EXPECT_TRUE(std::regex_match(shown, rate)) << shown;
  // Nothing flows out: that stays 0.0.
  EXPECT_EQ(figure(topbar, R"(id="topbar-out" class="font-semibold text-green-400">)", "</span>"), "0.0");
}

// Without a GeoIP database the AS table and the traffic map say so, and
// where the node looks for one; the map has no feed to wait on.
TEST(TrafficMapPage, WithoutADatabaseSaysWhereToPutOne) {
  Rig rig;
  ipfix::FlowTracker tracker(10, rig.clock, false);
  // The attached flow tracker sets this case apart from the bare rig, whose map shows the waiting
  // text. Here traffic is coming in, and the missing database is what keeps it off the map.
  rig.deps.flows.flowTracker = &tracker;
  std::vector<ipfix::Flow> flows = {flow(ip4(198, 51, 100, 1), ip4(192, 0, 2, 1), 6, 100)};
  tracker.RecordFlows(flows);
  rig.clock.Advance(10s);

  std::string map = rig.get("/ui/trafficmap", &EdgePages::TrafficMap).body;
  EXPECT_NE(map.find("No GeoIP database"), std::string::npos);
  for (const char* path :
       {"data/geoip.mmdb", "/var/lib/varnholt-edge/geoip.mmdb", "/usr/share/GeoIP/dbip-city-lite.mmdb"}) {
    EXPECT_NE(map.find(std::string("<li>") + path + "</li>"), std::string::npos) << path;
  }
  // Without the feed attribute the page's script has no address to poll.
  EXPECT_EQ(map.find("data-feed="), std::string::npos);
  EXPECT_EQ(map.find("Waiting for geo-resolved traffic data..."), std::string::npos);

  std::string netstats = rig.get("/ui/netstats", &EdgePages::NetStats).body;
  EXPECT_NE(netstats.find(R"(id="ns-no-asn-db")"), std::string::npos);
  EXPECT_NE(netstats.find("<li>data/asn.mmdb</li>"), std::string::npos);
  EXPECT_EQ(netstats.find(R"(id="ns-top-asns")"), std::string::npos) << "no AS numbers to list";
}

// ---- traffic map ----------------------------------------------------------------------------------

TEST(TrafficMapPage, CountriesEmbeddedForTheScriptAndEscaped) {
  Rig rig;
  torvane::testing::TempDir tmp;
  const std::string city = tmp.file("city.mmdb");
  // The country name carries markup and an ampersand, so it has to be escaped once for the visible
  // list and once inside the attribute, and must still come back unchanged from the JSON.
  torvane::testing::WriteCityMmdb(city,
                                  {{"198.51.100.0/24", "ZZ", "<img src=x onerror=alert(1)>&Co", "", 48.85, 2.35}});
  geoip::Tracker geo(city, "", 10, logging::Logger::Nop(), rig.clock, false);
  rig.deps.flows.geoTracker = &geo;
  // Both addresses lie in the one /24 of the database and so add up to a single country. Its
  // flow_count of 2 is the number of these two calls, not the 15 packets they report.
  geo.RecordTraffic("198.51.100.7", 10, 1000);
  geo.RecordTraffic("198.51.100.8", 5, 500);

  auto page = rig.get("/ui/trafficmap", &EdgePages::TrafficMap);
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  EXPECT_EQ(b.find("<img"), std::string::npos);
  EXPECT_NE(b.find("&lt;img src=x onerror=alert(1)&gt;&amp;Co (ZZ)"), std::string::npos);
  EXPECT_EQ(b.find("Waiting for geo-resolved traffic data..."), std::string::npos);

  // The attribute holds the JSON text, escaped for the attribute; read back
  // it is the feed's list.
  const std::string marker = "data-countries=\"";
  size_t at = b.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The next double quote ends the attribute, which holds only because the quotes of the JSON text
  // are written as entities.
  size_t end = b.find('"', at + marker.size());
  std::string attr = b.substr(at + marker.size(), end - at - marker.size());
  EXPECT_EQ(attr.find('<'), std::string::npos);
  std::string text;
  // Undoes the escaping in a single pass, as a browser does when it reads the attribute. Decoded
  // text is not looked at again, so "&amp;lt;" gives "&lt;" and not "<". Each branch skips one
  // character less than the entity's length, since the loop's own step adds the last: 5 for the
  // six characters of "&quot;".
  for (size_t i = 0; i < attr.size(); ++i) {
    if (attr.compare(i, 6, "&quot;") == 0) {
      text += '"';
      i += 5;
    } else if (attr.compare(i, 5, "&amp;") == 0) {
      text += '&';
      i += 4;
    } else if (attr.compare(i, 4, "&lt;") == 0) {
      text += '<';
      i += 3;
    } else if (attr.compare(i, 4, "&gt;") == 0) {
      text += '>';
      i += 3;
    } else if (attr.compare(i, 5, "&#39;") == 0) {
      text += '\'';
      i += 4;
    } else {
      text += attr[i];
    }
  }
  // Parsing fails if any quote or entity was handled wrongly, so this checks the attribute as a
  // whole before single fields are compared.
  auto list = base::Json::parse(text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["country_code"], "ZZ");
  EXPECT_EQ(list[0]["country_name"], "<img src=x onerror=alert(1)>&Co");
  EXPECT_EQ(list[0]["flow_count"], 2);
  EXPECT_NE(b.find(R"(<span id="tm-countries" class="text-gray-100">1</span>)"), std::string::npos);
}

}  // namespace
}  // namespace torvane::web
