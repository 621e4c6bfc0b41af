// The flow, IP search, bandwidth and classification pages over real
// components: a flow tracker fed with flows, SQLite stores in a temp dir and
// a traffic classifier, each request served through a router in process.
#include <gtest/gtest.h>

#include <regex>

#include "config/store.h"
#include "detection/aggregator.h"
#include "detection/traffic_classifier.h"
#include "ipfix/tracker.h"
#include "models/attack.h"
#include "models/protection.h"
#include "netutil/cidr.h"
#include "storage/attacks_db.h"
#include "storage/database.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/traffic_observations_db.h"
#include "storage_tz.h"
#include "temp_dir.h"
#include "web/assets.h"
#include "web/format.h"
#include "web/console.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

// Matches raw bytes, so the expected strings below depend on the exact attribute order, quoting
// and spacing of the served markup.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Counts matches that don't overlap: each search resumes just after the previous match. The text
// must not be empty, because its length is the step that moves the search forward.
int count(const std::string& body, const std::string& text) {
  int n = 0;
  for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + text.size())) ++n;
  return n;
}

// Everything one test needs, built afresh for each. Members are constructed in the order declared,
// so the clock and the database must stay above the stores that take them. The handler and router
// come last and are destroyed first, while what they point to still exists.
struct Rig {
  torvane::testing::ScopedTZ tz{"UTC"};
  torvane::testing::TempDir tmp;
  // Time moves only when a test advances it, so ages such as "2h ago" and the 24-hour limit of the
  // bandwidth list come out the same on each run.
  base::ManualClock clock{base::FromCivilUTC(2026, 3, 15, 12, 0, 0)};
  storage::Database db{tmp.file("console.db")};
  // With rotation not started, a window closes only when a test calls Rotate itself.
  ipfix::FlowTracker tracker{10, clock, /*startRotation=*/false};
  storage::IPBandwidthDBStore bandwidth{db, clock};
  storage::AttackDBStore attacks{db};
  storage::IPLabelDBStore labels{db, clock};
  storage::TrafficObservationDBStore observations{db, clock};
  detection::TrafficClassifier classifier{logging::Logger::Nop(), clock};
  config::Store store;
  std::unique_ptr<WebConsole> handler;
  std::unique_ptr<http::Router> router;

  // The components hold plain pointers to this rig's members, so they must not outlive it. A test
  // can null a single pointer in the returned copy to see how the pages behave without that
  // collaborator.
  node::Components all() {
    node::Components d;
    d.flows.flowTracker = &tracker;
    d.storage.ipBandwidthStore = &bandwidth;
    d.storage.attackStore = &attacks;
    d.storage.ipLabelStore = &labels;
    d.detection.trafficClassifier = &classifier;
    d.storage.obsStore = &observations;
    return d;
  }

  // The handler with these collaborators, its page handlers routed without
  // the session check (the console's route table has its own tests).
  void build(node::Components d) {
    Settings s;
    s.sessionKey = std::string(32, 'k');
    s.clock = &clock;
    s.mode = "standalone";
    // May be called again within a test: handler and router are both replaced, while the tracker,
    // stores and classifier keep their data. The old router's routes point into the old handler,
    // so no request may be served until the router is replaced as well.
    handler = std::make_unique<WebConsole>(logging::Logger::Nop(), ConfigSource::Of(store), s, d);
    router = std::make_unique<http::Router>();
    // The page class F is deduced from the method pointer, so each entry below names only a path
    // and a method, and the lambda finds the matching page object in the handler.
    auto route = [&]<class F>(const char* path, void (F::*op)(http::Context&) const) {
      const F* h = nullptr;
      // The choice has to be made at compile time: h is a pointer to F, and the assignment in the
      // branch not taken would not compile. A method of any class other than FlowPages is looked
      // up on the bandwidth pages, so a third page class needs its own branch.
      if constexpr (std::is_same_v<F, FlowPages>) {
        h = &handler->Flows();
      } else {
        h = &handler->Bandwidth();
      }
      // Captured by value, since the route is called long after these locals are gone.
      router->Handle("GET", path, {[h, op](http::Context& c) { (h->*op)(c); }});
    };
    route("/ui/flows", &FlowPages::Flows);
    route("/htmx/flow-stats", &FlowPages::HTMXFlowStats);
    route("/htmx/top-talkers", &FlowPages::HTMXTopTalkers);
    route("/htmx/top-flows", &FlowPages::HTMXTopFlows);
    route("/ui/ipsearch", &FlowPages::IPSearch);
    route("/htmx/ipsearch", &FlowPages::HTMXIPSearch);
    route("/htmx/ip-detail", &FlowPages::HTMXIPDetail);
    route("/htmx/ip-live", &FlowPages::HTMXIPLive);
    route("/htmx/topbar-ipsearch", &FlowPages::HTMXTopBarIPSearch);
    route("/ui/bandwidth", &BandwidthPages::Bandwidth);
    // The address is part of the path here, while the search and detail fragments take theirs from
    // the query string.
    route("/ui/bandwidth/:ip", &BandwidthPages::BandwidthDetail);
    route("/ui/classifications", &BandwidthPages::Classifications);
    route("/htmx/classifications", &BandwidthPages::HTMXClassifications);
    route("/htmx/service-distribution", &BandwidthPages::HTMXServiceDistribution);
  }

  // Serves one GET without a socket. The target is split at its first question mark and nothing is
  // decoded here, so callers escape query values themselves, as search and topbar do.
  http::ServerResponse get(const std::string& target) {
    http::ServerRequest req;
    req.Method = "GET";
    size_t q = target.find('?');
    req.Path = target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
    req.RemoteAddr = "127.0.0.1";
    http::ServerResponse res;
    router->Serve(req, res);
    return res;
  }

  // Inbound flows to `dst` from one source (0.0.0.0: not exported, so only
  // `dst` enters the tracker's table), `packets` of 1,000 bytes each.
  void inbound(const std::string& dst, uint64_t packets, uint16_t port = 443, const std::string& src = "198.51.100.1") {
    ipfix::Flow f;
    // Both addresses are dereferenced without a check, so they must be valid dotted IPv4. The
    // default source is a real address and gets an entry of its own in the tracker's table; a test
    // that wants the target alone passes 0.0.0.0.
    f.SrcIP = *netutil::ParseIPv4(src);
    f.DstIP = *netutil::ParseIPv4(dst);
    f.SrcPort = 40000;
    // The service shares the pages show follow from this port: 443 reads as Web and 53 as DNS in
    // the tests below.
    f.DstPort = port;
    // 6 is TCP, which the flows page is expected to spell out.
    f.Protocol = 6;
    f.Packets = packets;
    f.Octets = packets * 1000;
    f.Direction = ipfix::FlowDirection::Inbound;
    std::vector<ipfix::Flow> batch{f};
    tracker.RecordFlows(batch);
  }

  // Escaping lets spaces, slashes and angle brackets in a query reach the handler unchanged.
  std::string search(const std::string& q) { return get("/htmx/ipsearch?q=" + QueryEscape(q)).Body; }
  std::string topbar(const std::string& q) { return get("/htmx/topbar-ipsearch?q=" + QueryEscape(q)).Body; }
};

// ---- IP search ---------------------------------------------------------------------------------

TEST(SearchPages, IPSearchAnswers) {
  Rig rig;
  rig.inbound("192.0.2.7", 500);
  rig.inbound("192.0.2.8", 100, 53);
  rig.inbound("10.1.2.3", 10);
  models::IPLabel label;
  label.ID = "l1";
  label.IPPrefix = "192.0.2.0/24";
  label.Name = "customer-a";
  label.Color = "#00ff00";
  rig.labels.Save(label);
  models::Attack a;
  a.ID = "att-1";
  a.TargetIP = "192.0.2.7";
  a.Direction = models::AttackDirectionInbound;
  a.AttackType = models::AttackTypeSYNFlood;
  a.Status = models::AttackStatusActive;
  // Shown in shortened form, as 120.0K.
  a.PeakPPS = 120000;
  a.DetectedAt = rig.clock.Now() - 1h;
  a.UpdatedAt = a.DetectedAt;
  rig.attacks.Save(a);
  rig.build(rig.all());

  struct Case {
    std::string q;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"", {"Top Inbound Targets", "192.0.2.7", "/htmx/ip-detail?ip=192.0.2.7"}, {"ip-search-error"}},
      {"  192.0.2.7/32 ",
       {"id=\"ip-result-address\">192.0.2.7<", "id=\"ip-live\"", "/htmx/ip-live?ip=192.0.2.7",
        "id=\"ip-in-packets\">500<", "Web: 100.0%", "customer-a", "data-bg=\"#00ff0022\" data-fg=\"#00ff00\"",
        "syn_flood", "120.0K"},
       {"ip-search-error", "range-result"}},
      {"192.0.2.0/24",
       {"id=\"range-heading\">192.0.2.0/24<", "IPs in Range (2)", "192.0.2.7", "192.0.2.8", "customer-a"},
       {"10.1.2.3", "range-capped"}},
      {"192.0.2.0/33", {"Invalid CIDR: 192.0.2.0/33"}, {"range-result"}},
      {"abc", {"Invalid IP address: abc"}, {"ip-result"}},
      {"203.0.113.0/24", {"id=\"range-total-in\">0 Gbps<", "id=\"range-total-out\">0 Gbps<"}, {"range-ips"}},
      {"192.0.2.99", {"id=\"ip-not-active\""}, {"id=\"ip-live\""}},
  };
  for (const auto& c : cases) {
    std::string body = rig.search(c.q);
    for (const auto& w : c.want) EXPECT_TRUE(has(body, w)) << "q=" << c.q << " wants " << w << "\n" << body;
    for (const auto& w : c.absent) EXPECT_FALSE(has(body, w)) << "q=" << c.q << " has " << w;
  }
  // The busier address of a range comes first.
  std::string range = rig.search("192.0.2.0/24");
  // The closing bracket ties the match to an address shown as text rather than one inside a link.
  // If the first address were missing, find would return npos and the comparison would fail.
  EXPECT_LT(range.find("192.0.2.7<"), range.find("192.0.2.8<"));

  // IP detail and IP live: no parse, an empty answer for no address, and the
  // live block ends when the address has no entry.
  EXPECT_EQ(rig.get("/htmx/ip-detail").Body, "");
  // This address received traffic on port 53 only, so DNS takes the whole share.
  EXPECT_TRUE(has(rig.get("/htmx/ip-detail?ip=192.0.2.8").Body, "DNS: 100.0%"));
  EXPECT_TRUE(has(rig.get("/htmx/ip-detail?ip=not-an-ip").Body, "No live traffic"));
  EXPECT_EQ(rig.get("/htmx/ip-live").Body, "");
  // The block carries its own polling trigger, so every answer that contains it schedules the next
  // request.
  EXPECT_TRUE(has(rig.get("/htmx/ip-live?ip=192.0.2.7").Body, "hx-trigger=\"every 5s\""));
  // An answer without a single tag carries no trigger either, which is what ends the polling.
  EXPECT_EQ(count(rig.get("/htmx/ip-live?ip=192.0.2.99").Body, "<"), 0);

  // The page opens with a search from the top bar's link done.
  auto page = rig.get("/ui/ipsearch?q=192.0.2.7").Body;
  // The page holds no result itself; it contains an element that fetches the search fragment once
  // it has loaded.
  EXPECT_TRUE(has(page, "hx-get=\"/htmx/ipsearch?q=192.0.2.7\" hx-trigger=\"load\""));
  EXPECT_TRUE(has(page, "Top Outbound Sources"));
  EXPECT_TRUE(has(rig.get("/ui/ipsearch").Body, "Top Inbound Targets"));
}

TEST(SearchPages, TopBarSearch) {
  Rig rig;
  rig.inbound("10.1.1.1", 5);
  for (int i = 0; i < 20; ++i) rig.inbound("10.1.1.1" + std::to_string(i), 1);
  rig.build(rig.all());

  // The exact hit first, then at most nine others that contain it.
  std::string hits = rig.topbar("10.1.1.1");
  EXPECT_EQ(count(hits, "<li>"), 10) << hits;
  // The first address in the list sits at the same offset as the exact hit, so nothing is listed
  // before it.
  EXPECT_EQ(hits.find("<span class=\"font-mono\">"), hits.find("<span class=\"font-mono\">10.1.1.1<"));
  EXPECT_TRUE(has(hits, "href=\"/ui/ipsearch?q=10.1.1.1\""));
  EXPECT_TRUE(has(hits, "View all results"));

  EXPECT_TRUE(has(rig.topbar("abc"), "Invalid IP address"));
  std::string none = rig.topbar("10.9");
  // An unfinished address such as 10.9 is a legitimate partial query and gets a plain "no
  // results", unlike abc, which is rejected as invalid.
  EXPECT_TRUE(has(none, "No results for &quot;10.9&quot;"));
  EXPECT_FALSE(has(none, "Invalid"));
  EXPECT_EQ(rig.topbar("   "), "");
  // A hostile query shows as text.
  std::string hostile = rig.topbar("1.<img src=x>");
  EXPECT_FALSE(has(hostile, "<img"));
  EXPECT_TRUE(has(hostile, "&lt;img src=x&gt;"));
}

TEST(SearchPages, RangeResultsAreCappedAndSaySo) {
  Rig rig;
  for (int i = 0; i < 600; ++i) {
    rig.inbound("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 1 + i);
  }
  // A window that closed 20 s after it began.
  rig.clock.Advance(std::chrono::seconds(20));
  // Must follow the clock's advance: the window closes at the current time, and its 20 s length is
  // what the rates are divided by.
  rig.tracker.Rotate();
  rig.build(rig.all());
  // The expected total is 180,300 packets, or 180,300,000 bytes. Times 8 and over 20 s that is
  // 72,120,000 bit/s, shown as 0.072 Gbps. Summing only the 500 listed addresses would give a
  // lower figure.
  std::string body = rig.search("10.0.0.0/16");
  EXPECT_TRUE(has(body, "IPs in Range (600)"));
  EXPECT_TRUE(has(body, "Showing the 500 busiest of 600 addresses."));
  // Each listed address has one detail link, so the links count the rows.
  EXPECT_EQ(count(body, "hx-get=\"/htmx/ip-detail?ip="), 500);
  // The busiest (the 600th, 10.0.2.100) first; the quietest hundred are left out.
  EXPECT_LT(body.find(">10.0.2.100<"), body.find(">10.0.2.99<"));
  EXPECT_FALSE(has(body, ">10.0.0.1<"));
  // The totals cover every match, listed or not: 600 * 601 / 2 packets of
  // 1,000 bytes over the window's 20 s: 72 Mbit/s, with the digits it needs.
  EXPECT_TRUE(has(body, "id=\"range-total-in\">0.072 Gbps<")) << body.substr(0, 2000);
}

// Label names and colours are stored text that ends up in markup. The name must be escaped, and a
// colour that is not a plain colour value must not reach the page at all.
TEST(SearchPages, HostileLabelsShowAsText) {
  Rig rig;
  rig.inbound("192.0.2.7", 5);
  models::IPLabel label;
  label.ID = "l1";
  // A prefix without a length covers just this one address.
  label.IPPrefix = "192.0.2.7";
  label.Name = "<script>alert(1)</script>";
  label.Color = "red; background-image: url(http://evil.example/)";
  rig.labels.Save(label);
  rig.build(rig.all());
  // The search result and the detail fragment are separate answers that both show the label, so
  // both are checked.
  for (const std::string& body : {rig.search("192.0.2.7"), rig.get("/htmx/ip-detail?ip=192.0.2.7").Body}) {
    EXPECT_FALSE(has(body, "<script>"));
    EXPECT_TRUE(has(body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_FALSE(has(body, "evil.example"));
  }
  // With its colour dropped, the label falls back to the grey classes instead of the data-bg and
  // data-fg attributes a usable colour gets.
  EXPECT_TRUE(has(rig.search("192.0.2.7"), "bg-gray-700 text-gray-200\" id=\"ip-label\""));
}

// ---- flow statistics ----------------------------------------------------------------------------

TEST(SearchPages, FlowStatsWithAndWithoutCollaborators) {
  Rig rig;
  // With no collaborators set, every page still has to answer: panels for missing components are
  // left out, and the JSON feed stays parseable as an empty object.
  rig.build(node::Components{});
  std::string bare = rig.get("/htmx/flow-stats").Body;
  EXPECT_TRUE(has(bare, "IPFIX collector not running"));
  EXPECT_FALSE(has(bare, "detection-panel"));
  EXPECT_FALSE(has(bare, "active-anomalies"));
  EXPECT_FALSE(has(bare, "throughput"));
  EXPECT_EQ(rig.get("/htmx/top-flows").Body, "{}");
  EXPECT_EQ(rig.topbar("10.1"), "") << "no tracker: an empty answer";
  EXPECT_EQ(rig.get("/htmx/ip-live?ip=10.1.1.1").Body, "");
  EXPECT_TRUE(has(rig.get("/htmx/top-talkers").Body, "IPFIX collector not running"));

  node::Components d;
  // A tracker that has seen no flows is a different state from no tracker, and the page words it
  // differently.
  d.flows.flowTracker = &rig.tracker;
  rig.build(d);
  std::string empty = rig.get("/htmx/flow-stats").Body;
  EXPECT_TRUE(has(empty, "No flow data yet"));
  EXPECT_TRUE(has(empty, "No inbound data"));
  EXPECT_TRUE(has(empty, "No outbound data"));

  rig.inbound("192.0.2.7", 1000);
  rig.build(d);
  std::string page = rig.get("/ui/flows").Body;
  EXPECT_TRUE(has(page, "hx-get=\"/htmx/flow-stats\" hx-trigger=\"every 5s\""));
  EXPECT_TRUE(has(page, "<td class=\"py-1 font-mono\">198.51.100.1</td>"));
  EXPECT_TRUE(has(page, ">TCP<"));
  auto top = base::Parse(rig.get("/htmx/top-flows").Body);
  EXPECT_EQ(top["top_inbound"][0]["ip"], "192.0.2.7");
}

// ---- bandwidth -----------------------------------------------------------------------------------

TEST(SearchPages, BandwidthListAndDetail) {
  Rig rig;
  // Kept so that the end of the test can rebuild with one collaborator removed.
  node::Components d = rig.all();
  rig.build(d);
  EXPECT_TRUE(has(rig.get("/ui/bandwidth").Body,
                  "No bandwidth data available yet. Data is recorded every 5 minutes from IPFIX flows."));

  base::Time now = rig.clock.Now();
  // Twenty five-minute rows of 1 to 20 Mbit/s inbound.
  for (int k = 1; k <= 20; ++k) {
    storage::IPBandwidthRecord r;
    r.IP = "192.0.2.7";
    // The rows lie 5 to 100 minutes back, well within the 24 hours the list covers.
    r.Timestamp = now - std::chrono::minutes(5 * k);
    r.Resolution = "5m";
    // 37,500,000 bytes over 300 s is 1 Mbit/s, so row k averages k Mbit/s, the same as its peak
    // below. The first row's volume is the 37.5 MB looked for later.
    r.InOctets = static_cast<uint64_t>(k) * 37'500'000;
    r.InPackets = 1000;
    r.PeakInBps = static_cast<uint64_t>(k) * 1'000'000;
    rig.bandwidth.Save(r);
  }
  // An address with rows of last month only, and twelve attacks.
  storage::IPBandwidthRecord old;
  old.IP = "192.0.2.9";
  // Twenty days back, this row is too old for both the list and the detail page's history, so the
  // address shows none although a record exists.
  old.Timestamp = now - 24h * 20;
  old.Resolution = "5m";
  old.InOctets = 1'000'000'000;
  rig.bandwidth.Save(old);
  for (int i = 0; i < 12; ++i) {
    models::Attack a;
    a.ID = "a" + std::to_string(i);
    a.TargetIP = "192.0.2.9";
    a.Direction = models::AttackDirectionInbound;
    a.AttackType = models::AttackTypeSYNFlood;
    a.Status = models::AttackStatusEnded;
    a.DetectedAt = now - std::chrono::minutes(i + 1);
    a.UpdatedAt = a.DetectedAt;
    rig.attacks.Save(a);
  }

  std::string list = rig.get("/ui/bandwidth").Body;
  EXPECT_TRUE(has(list, "Top 200 IPs by inbound volume"));
  EXPECT_TRUE(has(list, "data-href=\"/ui/bandwidth/192.0.2.7\""));
  EXPECT_FALSE(has(list, "192.0.2.9")) << "older than 24 hours";
  // The busiest row peaks at 20 Mbit/s, which is 0.02 Gbps.
  EXPECT_TRUE(has(list, "0.02 Gbps")) << "the peak of the period";

  std::string detail = rig.get("/ui/bandwidth/192.0.2.7").Body;
  // The 19th smallest of twenty: 19 Mbit/s.
  EXPECT_TRUE(has(detail, "id=\"p95-in-value\">0.02 Gbps<")) << detail;
  EXPECT_FALSE(has(detail, "p95-out")) << "no outbound traffic: no card";
  EXPECT_FALSE(has(detail, "recent-attacks"));
  // One table row for each of the twenty records; the count relies on this exact opening markup.
  EXPECT_EQ(count(detail, "<tr class=\"border-t border-gray-700\"><td class=\"py-1\">"), 20);
  EXPECT_TRUE(has(detail, "37.5 MB"));
  // Each row shows its peak rate, its volume beside it.
  EXPECT_TRUE(has(detail, "<span class=\"history-rate\">20.0 Mbps</span>")) << detail;
  EXPECT_TRUE(has(detail, "<span class=\"history-rate\">0 bps</span>")) << "no outbound traffic";

  // A few Mbit/s still read as a rate, not as 0.00 Gbps.
  storage::IPBandwidthRecord slow;
  slow.IP = "192.0.2.8";
  slow.Timestamp = now - std::chrono::minutes(5);
  slow.Resolution = "5m";
  slow.InOctets = 5'000'000;
  slow.PeakInBps = 3'000'000;
  rig.bandwidth.Save(slow);
  list = rig.get("/ui/bandwidth").Body;
  EXPECT_TRUE(has(list, "<td>0.003 Gbps</td>")) << list;

  std::string older = rig.get("/ui/bandwidth/192.0.2.9").Body;
  EXPECT_TRUE(has(older, "No bandwidth history recorded for this IP yet."));
  EXPECT_FALSE(has(older, "p95-in"));
  // Twelve attacks are stored but the card shows 10, so its figure is capped. The card appears
  // even though the address has no bandwidth history to show.
  EXPECT_TRUE(has(older, "id=\"recent-attacks-value\">10<"));

  // The path is passed on as written, so the brackets arrive as the route's parameter and are
  // shown as the page's address.
  std::string hostile = rig.get("/ui/bandwidth/<b>x").Body;
  EXPECT_TRUE(has(hostile, "&lt;b&gt;x"));
  EXPECT_FALSE(has(hostile, "<b>x"));

  // Without an attack store the detail page has no attack card.
  d.storage.attackStore = nullptr;
  rig.build(d);
  EXPECT_FALSE(has(rig.get("/ui/bandwidth/192.0.2.9").Body, "recent-attacks"));
}

// ---- classifications and service summaries -------------------------------------------------------

detection::Classification classified(const std::string& ip, const std::string& type) {
  detection::Classification c;
  c.IP = ip;
  c.ServiceType = type;
  c.SignatureName = "sig-" + type;
  c.Confidence = 0.9;
  c.Source = "signature";
  return c;
}

TEST(SearchPages, ServiceSummaries) {
  Rig rig;
  rig.inbound("192.0.2.50", 100, 443, "0.0.0.0");
  rig.build(rig.all());
  auto sums = rig.handler->Summaries().Build(
      {classified("192.0.2.1", "web"), classified("192.0.2.2", "web"), classified("192.0.2.3", "quantum")});
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].ServiceType, "unclassified");
  EXPECT_EQ(sums[0].IPCount, 1);
  EXPECT_DOUBLE_EQ(sums[0].Percentage, 100);
  EXPECT_GT(sums[0].InboundBPS, 0);
  EXPECT_EQ(sums[0].Color, "#6b7280");
  // Equal rates keep the type names' order.
  EXPECT_EQ(sums[1].ServiceType, "quantum");
  // A type without a colour of its own takes the same grey as "unclassified".
  EXPECT_EQ(sums[1].Color, "#6b7280");
  EXPECT_EQ(sums[2].ServiceType, "web");
  EXPECT_EQ(sums[2].IPCount, 2);
  EXPECT_EQ(sums[2].InboundBPS, 0);
  EXPECT_EQ(sums[2].Percentage, 0);
  EXPECT_EQ(sums[2].Color, "#3b82f6");

  // Without a tracker only the classified types appear, with no rates.
  node::Components d = rig.all();
  d.flows.flowTracker = nullptr;
  rig.build(d);
  auto bare = rig.handler->Summaries().Build({classified("192.0.2.1", "dns")});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].ServiceType, "dns");
  // With no traffic at all the total rate is zero, and the share must come out as 0 rather than
  // the result of dividing by it.
  EXPECT_EQ(bare[0].Percentage, 0);
  EXPECT_EQ(serviceTypeColor("streaming"), "#ec4899");
}

// One window of `ip`'s inbound traffic on a port, as detection hands it on.
detection::TrafficSnapshot windowOf(const std::string& ip, uint16_t port, uint8_t protocol) {
  // All packets are on one port and one protocol, so a signature for that pair matches fully or
  // not at all. The average size agrees with the totals: 1,000,000 bytes over 1,000 packets.
  detection::TrafficSnapshot s;
  s.Key.IP = ip;
  s.TotalPackets = 1000;
  s.TotalOctets = 1'000'000;
  s.PortDistribution[port] = 1000;
  s.ProtocolDistribution[protocol] = 1000;
  s.AvgPacketSize = 1000;
  s.UniqueCounterpartIPs = 10;
  return s;
}

TEST(SearchPages, ClassificationPages) {
  Rig rig;
  rig.build(rig.all());
  std::string empty = rig.get("/ui/classifications").Body;
  for (const char* want :
       {"Traffic Classifications", "No classifications yet. Waiting for traffic fingerprints to mature...",
        "No traffic data yet", "id=\"service-type-chart\"", "data-feed=\"/htmx/service-distribution\"",
        "hx-get=\"/htmx/classifications\" hx-trigger=\"every 10s\"", "Known Signatures (22)", "Port: 443/TCP (min"}) {
    EXPECT_TRUE(has(empty, want)) << want;
  }
  EXPECT_FALSE(has(empty, "Recent Observations"));
  // With nothing to summarise the feed is the JSON value null, not an empty array, so its reader
  // has to accept both null and a list.
  EXPECT_EQ(rig.get("/htmx/service-distribution").Body, "null");

  // A stored signature with hostile texts that matches one address; two
  // more mature fingerprints match nothing.
  detection::ServiceSignature sig;
  sig.Name = "<b>evil-sig</b>";
  sig.ServiceType = "<img src=x onerror=alert(1)>";
  sig.Ports = {{47001, 0, 17, 0.5}};
  sig.MinConfidence = 0.1;
  // Adds to the 22 signatures present from the start, so the page later counts 23.
  rig.classifier.AddSignature(sig);
  // Five windows for each address are enough for its fingerprint to count as mature. The tiles
  // then show 3 mature, 1 classified and 2 unclassified.
  for (int i = 0; i < 5; ++i) {
    rig.classifier.Observe(windowOf("192.0.2.20", 47001, 17));
    rig.classifier.Observe(windowOf("192.0.2.21", 47999, 17));
    rig.classifier.Observe(windowOf("192.0.2.22", 47998, 17));
  }
  // Gives the classified address a tracker entry and an inbound rate, which the distribution feed
  // needs. The default source gets an entry as well and becomes the feed's second item.
  rig.inbound("192.0.2.20", 100, 47001);
  models::TrafficObservation obs;
  obs.IP = "192.0.2.20";
  obs.ObservedAt = rig.clock.Now() - 2h;
  obs.SignatureName = "<i>obs</i>";
  obs.ServiceType = "web";
  obs.Confidence = 0.7;
  obs.Source = "ai";
  rig.observations.Save(obs);
  rig.build(rig.all());

  std::string page = rig.get("/ui/classifications").Body;
  EXPECT_TRUE(has(page, "id=\"tile-mature-fp\">3<"));
  EXPECT_TRUE(has(page, "id=\"tile-classified\">1<"));
  EXPECT_TRUE(has(page, "id=\"tile-unclassified\">2<"));
  EXPECT_TRUE(has(page, "Known Signatures (23)"));
  EXPECT_TRUE(has(page, "Recent Observations"));
  EXPECT_TRUE(has(page, "2h ago"));
  EXPECT_TRUE(has(page, "bg-purple-900 text-purple-200"));
  EXPECT_FALSE(has(page, "<img"));
  EXPECT_FALSE(has(page, "<b>evil"));
  EXPECT_FALSE(has(page, "<i>obs"));
  EXPECT_TRUE(has(page, "&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_TRUE(has(page, "class=\"badge-generic\">&lt;img")) << "an unknown type takes the generic badge";

  std::string rows = rig.get("/htmx/classifications").Body;
  EXPECT_TRUE(has(rows, "id=\"tile-classified\">1<"));
  EXPECT_TRUE(has(rows, "192.0.2.20"));
  // The polled answer is a fragment to place in the open page, so it must not be a whole document.
  // It carries the tiles too, which keeps them in step with the rows.
  EXPECT_FALSE(has(rows, "<html"));

  auto feed = base::Parse(rig.get("/htmx/service-distribution").Body);
  ASSERT_TRUE(feed.is_array());
  // The classified address, then the remote source that sent it traffic
  // (in the tracker's table with outbound traffic only).
  ASSERT_EQ(feed.size(), 2u) << feed.dump();
  // The feed is JSON, so the name arrives unescaped, unlike on the page. Code that puts it into
  // markup has to insert it as text.
  EXPECT_EQ(feed[0]["name"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(feed[0]["color"], "#6b7280");
  EXPECT_EQ(feed[0]["pct"], 100);
  EXPECT_EQ(feed[1]["name"], "unclassified");
  EXPECT_EQ(feed[1]["pct"], 0);
}

}  // namespace
}  // namespace torvane::web
