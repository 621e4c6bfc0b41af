// Live statistics, labels, IP history, bandwidth and rule statistics over a
// real server: the trackers are fed by IPFIX datagrams sent over loopback to
// a running collector; the stores are a real SQLite file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "api/handlers/bandwidth_handler.h"
#include "api_fixture.h"
#include "detection/engine.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "ipfix/tracker.h"
#include "ipfix_builder.h"
#include "mmdb_fixture.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage_tz.h"
#include "storage/traffic_history.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;
namespace tt = torvane::testing;

// Counts the flows the collector's dispatch task handed on.
struct Fed {
  // Guards flows, which the collector's thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  size_t flows = 0;
  void add(size_t n) {
    {
      std::lock_guard lock(mu);
      flows += n;
    }
    // Called after the inner block has released the mutex, so a woken waiter can take it at once.
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so flows that arrived before the call are not
    // missed, and spurious wake-ups do no harm. Returns false if fewer than n flows came within 60
    // seconds.
    return cv.wait_for(lock, 60s, [&] { return flows >= n; });
  }
};

// Returns true only if the whole datagram was handed to the kernel. That says nothing about its
// arrival, so callers must wait on Fed before reading results.
bool sendUDP(const tt::Bytes& b, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sendto gives -1 on failure, so the size is cast to the signed type for the comparison. The
  // result is kept in a variable so that the socket is closed on success and failure alike.
  bool ok =
      ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(b.size());
  ::close(fd);
  return ok;
}

ipfix::Flow flow(const char* src, const char* dst, uint64_t packets, uint16_t port) {
  ipfix::Flow f;
  f.SrcIP = tt::IPv4(src);
  f.DstIP = tt::IPv4(dst);
  f.Protocol = 17;
  f.DstPort = port;
  f.Packets = packets;
  // A fixed 100 bytes per packet: 50 packets make 5000 octets.
  f.Octets = packets * 100;
  return f;
}

class Live : public ::testing::Test {
 protected:
  APIFixture f;
  std::string admin;

  // Has to run before get and json, because it creates the admin key they send. The hook receives
  // the components before the server is built, which is when the set of routes is decided.
  void start(const std::function<void(node::Components&)>& add) {
    admin = f.addKey("admin");
    f.Start([&](node::Components& d, Settings&) { add(d); });
  }
  http::Response get(const std::string& path) { return f.call("GET", path, APIFixture::bearer(admin)); }
  // A status other than 200 is reported with path and body, but the body is still parsed and
  // returned, so the caller's own checks run as well.
  base::Json json(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.StatusCode, 200) << path << ": " << r.Body;
    return base::Parse(r.Body);
  }
};

TEST_F(Live, TrackersFedOverLoopbackAnswerTheLiveRoutes) {
  auto cityPath = f.tmp.file("city.mmdb");
  tt::WriteCityMmdb(cityPath, {{"192.0.2.0/24", "US", "United States", "Example City", 37.75, -97.5},
                               {"198.51.100.0/24", "DE", "Germany", "Berlin", 52.5, 13.25}});
  geoip::Tracker geo(cityPath, "", 60, logging::Logger::Nop(), f.clock, false);
  ipfix::FlowTracker flows(60, f.clock, false);
  storage::IPLabelDBStore labels(f.db->DB(), f.clock);

  config::IPFIXConfig ic;
  // Port 0 lets the system pick a free port. LocalPort gives the real one, which is why it is read
  // only after Start.
  ic.ListenAddr = "127.0.0.1:0";
  ipfix::Collector collector(ic, logging::Logger::Nop());
  auto matcher = std::make_shared<ipfix::NetworkMatcher>();
  // The flows below are addressed to this prefix, which is what makes them count as inbound.
  matcher->UpdatePrefixes({"203.0.113.0/24"});
  collector.SetNetworkMatcher(matcher);
  Fed fed;
  // fed.add must stay last. When waitFor returns, both trackers have already recorded the batch,
  // and the routes can be queried without a race.
  collector.SetHandler([&](ipfix::FlowBatch b) {
    flows.RecordFlows(b);
    geo.RecordTraffic(b);
    fed.add(b.size());
  });
  collector.Start();

  config::DetectionConfig dc;
  detection::Engine engine(dc, logging::Logger::Nop(), f.clock);
  detection::BaselineTable table;
  int64_t i = 0;
  // The values sit on both sides of the thresholds. Under the default configuration 60 and 100
  // count as mature, 6 and 59 as early, and 3 as neither.
  for (int64_t samples : {3, 6, 59, 60, 100}) {
    detection::Baseline b;
    b.PacketRate.Samples = samples;
    // i runs from 1 to 5, so each baseline gets its own address and none overwrites another.
    table[{"203.0.113." + std::to_string(++i), ipfix::FlowDirection::Inbound}] = b;
  }
  ASSERT_EQ(engine.Baselines().ImportBaselines(table), 5);

  start([&](node::Components& d) {
    d.flows.collector = &collector;
    d.detection.detectionEngine = &engine;
    d.flows.geoTracker = &geo;
    d.flows.flowTracker = &flows;
    d.storage.ipLabelStore = &labels;
  });

  const auto fields = tt::StandardTemplateFields();
  // Template and data travel in one datagram, with the template first because the records cannot
  // be decoded without it. That is why the statistics below show 1 packet and 3 flows.
  ASSERT_TRUE(sendUDP(tt::IPFIXMessage(1)
                          .Template(300, fields)
                          .Data(300, {tt::EncodeRecord(fields, flow("198.51.100.20", "203.0.113.5", 50, 53)),
                                      tt::EncodeRecord(fields, flow("192.0.2.7", "203.0.113.6", 10, 123)),
                                      tt::EncodeRecord(fields, flow("192.0.2.8", "203.0.113.6", 5, 123))})
                          .Build(),
                      collector.LocalPort()));
  ASSERT_TRUE(fed.waitFor(3));

  auto stats = json("/api/v1/flows/stats");
  std::vector<std::string> names;
  for (auto& [k, v] : stats.items()) names.push_back(k);
  // Comparing vectors checks the order of the members as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"PacketsReceived", "FlowsDecoded", "DecodeErrors", "TemplatesCached",
                                             "StartTime", "LastPacketTime", "FlowsPerSecond", "PacketsPerSecond",
                                             "RingBufferLen", "RingBufferDropped", "DatagramsRejected"}));
  EXPECT_EQ(stats["PacketsReceived"], 1);
  EXPECT_EQ(stats["FlowsDecoded"], 3);

  auto top = json("/api/v1/flows/top");
  ASSERT_EQ(top["top_inbound"].size(), 2u);
  EXPECT_EQ(top["top_inbound"][0]["ip"], "203.0.113.5");  // most packets first
  EXPECT_EQ(top["top_inbound"][1]["inbound_packets"], 15);
  EXPECT_EQ(top["total"]["inbound_packets"], 65);
  EXPECT_EQ(top["top_flows"].size(), 3u);

  auto map = json("/api/v1/geo/traffic");
  // Traffic is placed by its source address: 50 packets for DE, and 10 + 5 = 15 for US.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0]["country_code"], "DE");
  EXPECT_EQ(map[1]["packets"], 15);

  // A summary with live counters and a label; one without either.
  models::IPLabel l;
  l.ID = "l1";
  l.IPPrefix = "203.0.113.0/24";
  l.Name = "customer";
  l.CreatedAt = l.UpdatedAt = f.clock.Now();
  // Saved straight into the store after the server has started, so the summary must look labels up
  // per request.
  labels.Save(l);
  auto seen = json("/api/v1/ip/203.0.113.6/summary");
  EXPECT_EQ(seen["ip"], "203.0.113.6");
  EXPECT_EQ(seen["live"]["inbound_packets"], 15);
  EXPECT_EQ(seen["live"]["port_dist"]["123"], 15);
  EXPECT_EQ(seen["label"]["name"], "customer");
  // The two absences look different to a client: "live" is left out altogether, while "label" is
  // present with the value null.
  auto unseen = json("/api/v1/ip/192.0.2.99/summary");
  EXPECT_FALSE(unseen.contains("live"));
  EXPECT_TRUE(unseen["label"].is_null());

  auto status = json("/api/v1/detection/status");
  EXPECT_EQ(
      status,
      (base::Json{
          {"total_baselines", 5}, {"mature_baselines", 2}, {"early_detect_baselines", 2}, {"active_attacks", 0}}));
  // The thresholds are read from the running configuration per request.
  {
    std::lock_guard lock(f.cfgMu);
    // A changed copy replaces the pointer under the lock. The old configuration object is not
    // touched, so whoever still holds it goes on seeing consistent values.
    auto next = std::make_shared<config::Config>(*f.cfg);
    next->Detection.MinBaselineSamples = 100;
    next->Detection.EarlyDetectMinSamples = 3;
    f.cfg = next;
  }
  status = json("/api/v1/detection/status");
  // With the new limits of 100 and 3, only the baseline with 100 samples is mature, and 3, 6, 59
  // and 60 are early. Both limits are inclusive, and a mature baseline is not counted as early
  // too.
  EXPECT_EQ(status["mature_baselines"], 1);
  EXPECT_EQ(status["early_detect_baselines"], 4);
  // Stopped explicitly because the handler uses fed, which is declared after the collector and so
  // destroyed before it.
  collector.Stop();
}

TEST_F(Live, RoutesExistOnlyWithTheirCollaborators) {
  // The empty hook adds no collaborator, so the paths below must be absent on the fixture's basic
  // set alone.
  start([](node::Components&) {});
  for (const char* path : {"/api/v1/flows/stats", "/api/v1/detection/status", "/api/v1/geo/traffic",
                           "/api/v1/flows/top", "/api/v1/ip/1.2.3.4/summary", "/api/v1/labels", "/api/v1/ip/history",
                           "/api/v1/bandwidth", "/api/v1/rules/x/stats"}) {
    SCOPED_TRACE(path);
    auto r = get(path);
    EXPECT_EQ(r.StatusCode, 404);
    // The router's answer for a route it does not have, not a handler's miss.
    EXPECT_EQ(r.Body, R"({"error":"not found"})");
  }
}

// ---- labels ---------------------------------------------------------------------

TEST_F(Live, Labels) {
  storage::IPLabelDBStore labels(f.db->DB(), f.clock);
  ipfix::FlowTracker flows(60, f.clock, false);
  start([&](node::Components& d) {
    d.storage.ipLabelStore = &labels;
    d.flows.flowTracker = &flows;
  });
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return f.call(method, path, {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}}, body);
  };
  // An empty result is the JSON value null, not an empty array. The history, bandwidth and rule
  // statistics routes do the same.
  EXPECT_EQ(get("/api/v1/labels").Body, "null");

  // The wide prefix is created first and has the name that sorts last. A list in order of creation
  // would therefore fail the check for "alpha" in first place.
  auto wide = send("POST", "/api/v1/labels", R"({"ip_prefix":"10.0.0.0/8","name":"zeta","color":"red"})");
  ASSERT_EQ(wide.StatusCode, 201) << wide.Body;
  auto narrow = send("POST", "/api/v1/labels", R"({"ip_prefix":"10.1.0.0/16","name":"alpha","description":"d"})");
  ASSERT_EQ(narrow.StatusCode, 201);
  std::string narrowID = base::Parse(narrow.Body)["id"];
  EXPECT_EQ(base::Parse(narrow.Body), labels.Get(narrowID)->ToJson());

  auto list = base::Parse(get("/api/v1/labels").Body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "alpha");  // by name

  EXPECT_EQ(base::Parse(get("/api/v1/labels/resolve?ip=10.1.2.3").Body)["label"]["name"], "alpha");
  EXPECT_EQ(base::Parse(get("/api/v1/labels/resolve?ip=10.9.2.3").Body)["label"]["name"], "zeta");
  EXPECT_EQ(get("/api/v1/labels/resolve?ip=192.0.2.1").Body, R"({"label":null})");
  EXPECT_EQ(base::Parse(get("/api/v1/ip/10.1.0.1/summary").Body)["label"]["name"], "alpha");

  // Only a name: the prefix stays, the optional members are cleared.
  auto upd = send("PUT", "/api/v1/labels/" + narrowID, R"({"name":"x"})");
  ASSERT_EQ(upd.StatusCode, 200) << upd.Body;
  auto stored = labels.Get(narrowID);
  EXPECT_EQ(stored->Name, "x");
  EXPECT_EQ(stored->IPPrefix, "10.1.0.0/16");
  // The label was created with the description "d", so the empty value shows that an update
  // replaces optional members instead of merging them.
  EXPECT_EQ(stored->Description, "");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/labels", R"({"name":"n"})", 400, "missing required field ip_prefix"},
      {"POST", "/api/v1/labels", R"({"ip_prefix":"10.0.0.0/99","name":"n"})", 400, "invalid ip_prefix: 10.0.0.0/99"},
      {"GET", "/api/v1/labels/none", "", 404, "label not found"},
      {"PUT", "/api/v1/labels/none", R"({"name":"n"})", 404, "label not found"},
      {"PUT", "/api/v1/labels/" + narrowID, R"({"name":5})", 400,
       "invalid value for field name: expected a string, got number 5"},
      {"GET", "/api/v1/labels/resolve", "", 400, "ip parameter required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    auto r = send(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.StatusCode, tc.status);
    EXPECT_EQ(base::Parse(r.Body)["error"], tc.error);
  }
  // A second label for a prefix is a duplicate, answered with our own text.
  auto dup = send("POST", "/api/v1/labels", R"({"ip_prefix":"10.0.0.0/8","name":"again"})");
  EXPECT_EQ(dup.StatusCode, 409);
  EXPECT_EQ(dup.Body, R"({"error":"a label for this ip_prefix exists already"})");
  // Deleting an id that does not exist gives the same answer as a real deletion, so a client may
  // repeat the call.
  EXPECT_EQ(send("DELETE", "/api/v1/labels/none").Body, R"({"deleted":true})");
  EXPECT_EQ(send("DELETE", "/api/v1/labels/" + narrowID).Body, R"({"deleted":true})");
  // With the /16 label gone, the address falls back to the /8 that still covers it.
  EXPECT_EQ(base::Parse(get("/api/v1/labels/resolve?ip=10.1.2.3").Body)["label"]["name"], "zeta");
}

// ---- IP traffic history -----------------------------------------------------------

TEST_F(Live, IPHistoryParametersAndDefaults) {
  storage::IPTrafficHistoryStore history(f.db->DB(), f.clock);
  start([&](node::Components& d) { d.storage.ipTrafficHistoryStore = &history; });
  EXPECT_EQ(get("/api/v1/ip/history?ip=203.0.113.1").Body, "null");

  // The octet counts differ from record to record, so the tests below can tell from the numbers
  // alone which records came back.
  auto rec = [&](const std::string& ip, base::Duration ago, uint64_t in, uint64_t out, const std::string& res = "1m") {
    storage::IPTrafficRecord r;
    r.IP = ip;
    r.IPSort = netutil::NormalizeIP(ip);
    r.Timestamp = f.clock.Now() - ago;
    r.Resolution = res;
    r.InOctets = in;
    r.OutOctets = out;
    return r;
  };
  // Each record tests one filter: 99 is older than the default 24 hours, 5 has another resolution,
  // 1 belongs to a neighbour in the same /24, and 300 lies outside that network.
  history.SaveBatch({rec("203.0.113.1", 2min, 10, 0), rec("203.0.113.1", 1min, 20, 0), rec("203.0.113.1", 30h, 99, 0),
                     rec("203.0.113.1", 3min, 5, 0, "5m"), rec("203.0.113.2", 1min, 1, 500),
                     rec("198.51.100.1", 1min, 300, 0)});
  auto octets = [&](const std::string& path) {
    std::vector<uint64_t> out;
    auto r = get(path);
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    auto j = base::Parse(r.Body);
    // Turns the null of an empty result into an empty vector.
    if (j.is_null()) return out;
    for (const auto& e : j) out.push_back(e["in_octets"]);
    return out;
  };
  using V = std::vector<uint64_t>;
  // A start 48 hours back brings in the 30-hour-old record, first because it is the oldest. The
  // CIDR query adds the neighbour's 1 but neither the 99, which is too old, nor the 300 from the
  // other network.
  struct Case {
    std::string query;
    V inOctets;
  } cases[] = {
      {"ip=203.0.113.1", V{10, 20}},  // last 24 h, 1m, oldest first
      {"ip=203.0.113.1&start=" + base::FormatRFC3339(f.clock.Now() - 48h), V{99, 10, 20}},
      {"ip=203.0.113.1&resolution=5m", V{5}},
      {"ip=203.0.113.1&cidr=198.51.100.0/24", V{10, 20}},  // the address wins
      {"cidr=203.0.113.0/24", V{10, 20, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    EXPECT_EQ(octets("/api/v1/ip/history?" + tc.query), tc.inOctets);
  }
  // A parameter the document gives a set or a time format takes nothing else.
  for (const char* query :
       {"ip=203.0.113.1&start=yesterday", "ip=203.0.113.1&end=2024-13-01T00:00:00Z", "ip=203.0.113.1&resolution=7m"}) {
    SCOPED_TRACE(query);
    auto r = get(std::string("/api/v1/ip/history?") + query);
    EXPECT_EQ(r.StatusCode, 400);
    // Only the beginning is compared, since the rest of the message differs with the parameter and
    // its value.
    EXPECT_EQ(base::Parse(r.Body)["error"].get<std::string>().rfind("query parameter ", 0), 0u) << r.Body;
  }
  auto bad = get("/api/v1/ip/history?cidr=203.0.113.0/40");
  EXPECT_EQ(bad.StatusCode, 400);
  EXPECT_EQ(base::Parse(bad.Body)["error"], "invalid CIDR address: 203.0.113.0/40");
  auto none = get("/api/v1/ip/history?resolution=1m");
  EXPECT_EQ(none.StatusCode, 400);
  EXPECT_EQ(none.Body, R"({"error":"ip or cidr parameter required"})");

  auto topIPs = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& e : base::Parse(get("/api/v1/ip/top" + q).Body)) out.push_back(e["ip"]);
    return out;
  };
  EXPECT_EQ(topIPs(""), (std::vector<std::string>{"203.0.113.2", "198.51.100.1", "203.0.113.1"}));
  EXPECT_EQ(topIPs("?direction=inbound"), (std::vector<std::string>{"198.51.100.1", "203.0.113.1", "203.0.113.2"}));
  // Only the first place is checked: the other two addresses both have 0 outbound octets, so their
  // order is not defined by the volume.
  EXPECT_EQ(topIPs("?direction=outbound")[0], "203.0.113.2");
  EXPECT_EQ(get("/api/v1/ip/top?resolution=1h").Body, "null");
}

// ---- bandwidth ----------------------------------------------------------------------

TEST_F(Live, BandwidthLimitsWindowsAndPercentile) {
  // The default start of the p95 period is a local midnight, so the zone has to be fixed for the
  // expected text to hold on every machine.
  tt::ScopedTZ tz("UTC");
  storage::IPBandwidthDBStore bw(f.db->DB(), f.clock);
  start([&](node::Components& d) { d.storage.ipBandwidthStore = &bw; });
  EXPECT_EQ(get("/api/v1/bandwidth").Body, "null");
  EXPECT_EQ(get("/api/v1/bandwidth/203.0.113.1").Body, "null");

  const base::Time slot = f.clock.Now() - 10min;
  for (int i = 0; i < 1100; ++i) {
    storage::IPBandwidthRecord r;
    r.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    r.Timestamp = slot;
    r.Resolution = "5m";
    r.InOctets = 1000 + i;
    bw.Save(r);
  }
  // A missing, zero or negative limit means the default of 100, and anything too large is cut to
  // 1000. Text that is not a number is an error instead, as checked after the loop.
  struct Case {
    const char* query;
    size_t size;
  } cases[] = {{"", 100}, {"?limit=0", 100}, {"?limit=-3", 100}, {"?limit=150", 150}, {"?limit=5000", 1000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto list = base::Parse(get(std::string("/api/v1/bandwidth") + tc.query).Body);
    ASSERT_EQ(list.size(), tc.size);
    EXPECT_EQ(list[0]["total_in_octets"], 2099);  // biggest inbound volume first
  }
  auto notANumber = get("/api/v1/bandwidth?limit=abc");
  EXPECT_EQ(notANumber.StatusCode, 400);
  EXPECT_EQ(notANumber.Body, R"({"error":"query parameter limit: \"abc\" is not an integer"})");

  // Saved from newest to oldest: k = 0 is 5 minutes old with 100 octets, k = 2 is 15 minutes old
  // with 300. Getting 300 first therefore shows that the answer is sorted by time.
  for (int k = 0; k < 3; ++k) {
    storage::IPBandwidthRecord r;
    r.IP = "203.0.113.1";
    r.Timestamp = f.clock.Now() - std::chrono::minutes(5 * (k + 1));
    r.Resolution = "5m";
    r.InOctets = 100 * (k + 1);
    r.PeakInBps = 8000;
    bw.Save(r);
  }
  auto series = base::Parse(get("/api/v1/bandwidth/203.0.113.1").Body);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0]["in_octets"], 300);  // oldest first
  EXPECT_EQ(get("/api/v1/bandwidth/203.0.113.1?res=1h").Body, "null");

  auto p95 = base::Parse(get("/api/v1/bandwidth/203.0.113.1/p95").Body);
  EXPECT_EQ(p95["ip"], "203.0.113.1");
  EXPECT_EQ(p95["period_start"], "2026-03-01T00:00:00Z");  // first of the month, local midnight
  EXPECT_EQ(p95["period_end"], base::TimeJson(f.clock.Now()));
  // Only checked to be above zero, so the test does not tie itself to one way of computing the
  // percentile.
  EXPECT_GT(p95["p95_in_bps"].get<uint64_t>(), 0u);

  // The address has no records, yet the bad end time is still refused: parameters are checked
  // whether or not there is data.
  auto badEnd = get("/api/v1/bandwidth/192.0.2.1/p95?start=2026-01-01T00:00:00Z&end=bad");
  EXPECT_EQ(badEnd.StatusCode, 400);
  EXPECT_EQ(badEnd.Body, R"({"error":"query parameter end: \"bad\" is not an RFC 3339 date-time"})");
  // Unlike the list routes, this one answers with a full object and zero rates when there is no
  // data. The missing end defaults to the present time.
  auto empty = base::Parse(get("/api/v1/bandwidth/192.0.2.1/p95?start=2026-01-01T00:00:00Z").Body);
  EXPECT_EQ(empty, (base::Json{{"ip", "192.0.2.1"},
                               {"p95_in_bps", 0},
                               {"p95_out_bps", 0},
                               {"period_start", "2026-01-01T00:00:00Z"},
                               {"period_end", base::TimeJson(f.clock.Now())}}));
}

TEST(StartOfLocalMonth, FollowsTheLocalZone) {
  // At 03:00 UTC on 1 March it is 22:00 on 28 February in New York, so the month began on 1
  // February at 00:00 local time, or 05:00 UTC. In Berlin it is already 04:00 on 1 March, and that
  // month began at 23:00 UTC the day before.
  const base::Time t = base::FromCivilUTC(2026, 3, 1, 3, 0, 0);
  struct Case {
    const char* tz;
    base::Time want;
  } cases[] = {{"UTC", base::FromCivilUTC(2026, 3, 1)},
               {"America/New_York", base::FromCivilUTC(2026, 2, 1, 5)},  // still February there
               {"Europe/Berlin", base::FromCivilUTC(2026, 2, 28, 23)}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tz);
    // Has to stay alive until the call below has returned, because StartOfLocalMonth depends on
    // the process's time zone.
    tt::ScopedTZ tz(tc.tz);
    EXPECT_EQ(handlers::StartOfLocalMonth(t), tc.want);
  }
}

// ---- rule statistics ----------------------------------------------------------------

TEST_F(Live, RuleStatsLastDayOldestFirst) {
  storage::RuleHitStatsDBStore hits(f.db->DB(), f.clock);
  start([&](node::Components& d) { d.storage.ruleHitStatsStore = &hits; });
  // The match count doubles as the name of a record in the expected lists.
  auto hit = [&](base::Duration ago, int64_t n, const std::string& res = "1m") {
    storage::RuleHitRecord r;
    r.RuleID = "r1";
    r.Timestamp = f.clock.Now() - ago;
    r.Resolution = res;
    r.MatchCount = n;
    return r;
  };
  // Given newest first, so the expected {2, 1} shows that the route sorts by time. The 25-hour-old
  // record falls outside the day, and the one with resolution 5m appears only when that resolution
  // is asked for.
  hits.SaveBatch({hit(1min, 1), hit(2min, 2), hit(25h, 3), hit(5min, 4, "5m")});
  auto counts = [&](const std::string& path) {
    std::vector<int64_t> out;
    for (const auto& e : base::Parse(get(path).Body)) out.push_back(e["match_count"]);
    return out;
  };
  EXPECT_EQ(counts("/api/v1/rules/r1/stats"), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(counts("/api/v1/rules/r1/stats?resolution=5m"), (std::vector<int64_t>{4}));
  EXPECT_EQ(get("/api/v1/rules/unknown/stats").Body, "null");
}

}  // namespace
}  // namespace torvane::api
