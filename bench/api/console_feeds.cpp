// The console's dashboard feeds and traffic pages beside the flow path.
//
// One process, two phases over the same flow tracker (100,000 tracked
// addresses by default):
//   1. ingest alone: one thread records pre-built batches as fast as the
//      tracker takes them, for --seconds;
//   2. the same ingest with --dashboards open dashboards, each polling its
//      feeds at the page's own intervals (traffic chart, top destinations
//      and sources, top bar every 10 s; protocols and service types every
//      15 s), plus one viewer of each other page of the dashboard, edge,
//      network-statistics and traffic-map families every 10 s.
// Reports the ingest rate of both phases, its drop, and p50/p99/max per
// route. Requests go through the console's router in process (no socket,
// no session check), so the figures are the handlers' own cost.
//
//   console_feeds [--addresses 100000] [--seconds 30] [--dashboards 10] [--batch 1024]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/store.h"
#include "ipfix/tracker.h"
#include "web/console.h"

using namespace torvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  int addresses = 100000;
  int seconds = 30;
  int dashboards = 10;
  int batch = 1024;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--addresses")) o.addresses = v;
    if (!std::strcmp(argv[i], "--seconds")) o.seconds = v;
    if (!std::strcmp(argv[i], "--dashboards")) o.dashboards = v;
    if (!std::strcmp(argv[i], "--batch")) o.batch = v;
  }
  return o;
}

// Batches that cycle over `addresses` local addresses (inbound, several
// ports and protocols) from a few thousand outside sources.
std::vector<std::vector<ipfix::Flow>> makeBatches(const Options& o) {
  std::vector<std::vector<ipfix::Flow>> batches;
  const int total = std::max(o.addresses, o.batch);
  static const uint16_t ports[] = {443, 80, 53, 25, 22, 3306, 5060, 27015};
  static const uint8_t protos[] = {6, 6, 17, 6, 6, 6, 17, 17};
  for (int start = 0; start < total; start += o.batch) {
    std::vector<ipfix::Flow> b;
    for (int i = start; i < start + o.batch; ++i) {
      ipfix::Flow f;
      f.DstIP = (10u << 24) + static_cast<uint32_t>(i % o.addresses);
      f.SrcIP = (203u << 24) + (0u << 16) + (113u << 8) + static_cast<uint32_t>(i % 251) + 0x10000u * (i % 16);
      f.SrcPort = static_cast<uint16_t>(40000 + i % 1000);
      f.DstPort = ports[i % 8];
      f.Protocol = protos[i % 8];
      f.Packets = 10 + i % 7;
      f.Octets = f.Packets * 800;
      f.Direction = ipfix::FlowDirection::Inbound;
      b.push_back(f);
    }
    batches.push_back(std::move(b));
  }
  return batches;
}

struct Route {
  std::string path;
  std::function<void(const web::WebConsole&, http::Context&)> serve;
};

// A route of the dashboard or edge family.
Route dashboard(std::string path, void (web::DashboardPages::*m)(http::Context&) const) {
  return {std::move(path), [m](const web::WebConsole& h, http::Context& c) { (h.Dashboard().*m)(c); }};
}
Route edges(std::string path, void (web::EdgePages::*m)(http::Context&) const) {
  return {std::move(path), [m](const web::WebConsole& h, http::Context& c) { (h.Edges().*m)(c); }};
}

class Console {
 public:
  explicit Console(ipfix::FlowTracker& tracker) {
    node::Settings s;
    s.sessionKey = std::string(32, 'k');
    s.startTime = base::SystemClock::Instance().Now();
    store_.Update([](config::Config& c) {
      c.SetupComplete = true;
      c.Edge.Name = "bench-edge";
    });
    node::Components d;
    d.flows.flowTracker = &tracker;
    handler_ = std::make_unique<web::WebConsole>(logging::Logger::Nop(), config::ConfigSource::Of(store_), s, d);
    for (const Route& r : routes()) {
      router_.Get(r.path, [this, serve = r.serve](http::Context& c) { serve(*handler_, c); });
    }
  }

  static const std::vector<Route>& routes() {
    static const std::vector<Route> all = {
        dashboard("/ui/dashboard", &web::DashboardPages::Dashboard),
        dashboard("/htmx/stats", &web::DashboardPages::HTMXStats),
        dashboard("/htmx/topbar-stats", &web::DashboardPages::HTMXTopBarStats),
        dashboard("/htmx/dashboard-traffic", &web::DashboardPages::HTMXDashboardTraffic),
        dashboard("/htmx/dashboard-protocols", &web::DashboardPages::HTMXDashboardProtocols),
        dashboard("/htmx/dashboard-top-destinations", &web::DashboardPages::HTMXDashboardTopDestinations),
        dashboard("/htmx/dashboard-top-sources", &web::DashboardPages::HTMXDashboardTopSources),
        dashboard("/htmx/dashboard-service-types", &web::DashboardPages::HTMXDashboardServiceTypes),
        edges("/ui/edges", &web::EdgePages::Edges),
        edges("/htmx/edges", &web::EdgePages::HTMXEdges),
        edges("/htmx/edge-map-data", &web::EdgePages::HTMXEdgeMapData),
        edges("/ui/netstats", &web::EdgePages::NetStats),
        edges("/ui/trafficmap", &web::EdgePages::TrafficMap),
    };
    return all;
  }

  // Milliseconds of one request; -1 when it did not answer 200.
  double get(const std::string& path) {
    http::ServerRequest req;
    req.Method = "GET";
    req.Path = path;
    http::ServerResponse res;
    auto t0 = SteadyClock::now();
    router_.Serve(req, res);
    double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    return res.Status == 200 ? ms : -1;
  }

  web::WebConsole& handler() { return *handler_; }

 private:
  config::Store store_;
  std::unique_ptr<web::WebConsole> handler_;
  http::Router router_;
};

struct Samples {
  std::mutex mu;
  std::map<std::string, std::vector<double>> byPath;
  size_t failed = 0;
  void add(const std::string& path, double ms) {
    std::lock_guard lock(mu);
    if (ms < 0) {
      ++failed;
      return;
    }
    byPath[path].push_back(ms);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Records batches until `stop`; returns records per second.
double ingest(ipfix::FlowTracker& tracker, const std::vector<std::vector<ipfix::Flow>>& batches, int seconds) {
  auto start = SteadyClock::now();
  auto until = start + std::chrono::seconds(seconds);
  uint64_t records = 0;
  size_t i = 0;
  while (SteadyClock::now() < until) {
    for (int k = 0; k < 16; ++k) {
      const auto& b = batches[i++ % batches.size()];
      tracker.RecordFlows(b);
      records += b.size();
    }
  }
  double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(records) / s;
}

void loadAverage(double out[3]) {
  if (getloadavg(out, 3) != 3) out[0] = out[1] = out[2] = -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto batches = makeBatches(o);
  ipfix::FlowTracker tracker(10);
  Console console(tracker);
  console.handler().Start();  // the traffic sampler, as the API server runs it

  // Fill the window so every address is tracked before measuring.
  for (const auto& b : batches) tracker.RecordFlows(b);

  double la0[3];
  loadAverage(la0);
  std::printf("addresses %d, batch %d, %d s per phase, %d dashboards, load average %.2f %.2f %.2f\n", o.addresses,
              o.batch, o.seconds, o.dashboards, la0[0], la0[1], la0[2]);

  double alone = ingest(tracker, batches, o.seconds);
  std::printf("ingest alone:        %10.0f records/s\n", alone);

  Samples samples;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> viewers;
  struct Poll {
    const char* path;
    int periodMs;
  };
  const std::vector<Poll> dashboardPolls = {
      {"/ui/dashboard", 0},  // once, at open
      {"/htmx/topbar-stats", 10000},
      {"/htmx/dashboard-traffic", 10000},
      {"/htmx/dashboard-top-destinations", 10000},
      {"/htmx/dashboard-top-sources", 10000},
      {"/htmx/dashboard-protocols", 15000},
      {"/htmx/dashboard-service-types", 15000},
  };
  for (int d = 0; d < o.dashboards; ++d) {
    viewers.emplace_back([&, d] {
      // Dashboards opened at different moments within the first 10 s.
      auto opened = SteadyClock::now() + std::chrono::milliseconds(1000 * d);
      std::vector<SteadyClock::time_point> next(dashboardPolls.size(), opened);
      std::vector<bool> done(dashboardPolls.size(), false);
      while (!stop.load()) {
        auto now = SteadyClock::now();
        for (size_t i = 0; i < dashboardPolls.size(); ++i) {
          if (done[i] || now < next[i]) continue;
          samples.add(dashboardPolls[i].path, console.get(dashboardPolls[i].path));
          if (dashboardPolls[i].periodMs == 0) {
            done[i] = true;
          } else {
            next[i] += std::chrono::milliseconds(dashboardPolls[i].periodMs);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // One viewer of each other page of these families, at the edge page's
  // row interval (10 s): the pages, the edge rows and map data, the
  // statistics fragment.
  viewers.emplace_back([&] {
    const std::vector<std::string> pages = {"/ui/edges",    "/htmx/edges",    "/htmx/edge-map-data",
                                            "/ui/netstats", "/ui/trafficmap", "/htmx/stats"};
    auto next = SteadyClock::now();
    while (!stop.load()) {
      if (SteadyClock::now() >= next) {
        for (const auto& p : pages) samples.add(p, console.get(p));
        next += std::chrono::seconds(10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  double withViewers = ingest(tracker, batches, o.seconds);
  stop = true;
  viewers.clear();
  console.handler().Stop();

  double la1[3];
  loadAverage(la1);
  std::printf("ingest with viewers: %10.0f records/s (drop %.1f%%), load average %.2f %.2f %.2f\n", withViewers,
              (alone - withViewers) / alone * 100, la1[0], la1[1], la1[2]);
  std::printf("%-36s %7s %9s %9s %9s\n", "route", "samples", "p50 ms", "p99 ms", "max ms");
  for (const auto& [path, v] : samples.byPath) {
    std::printf("%-36s %7zu %9.2f %9.2f %9.2f\n", path.c_str(), v.size(), percentile(v, 0.5), percentile(v, 0.99),
                *std::max_element(v.begin(), v.end()));
  }
  std::printf("failed requests: %zu\n", samples.failed);
  return 0;
}
