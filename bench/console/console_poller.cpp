// console_poller: N console viewers against a running node, each signed in
// through the login form as a browser would be, with the dashboard open and
// its feeds polled at the page's own intervals, while a second tab walks the
// traffic pages (network statistics, traffic map, edges, bandwidth,
// classifications, flows, IP search) and polls what each of them polls.
// Every request's latency is recorded per route; at the end (SIGTERM,
// SIGINT or --seconds) it prints a table and one JSON line.
//
//   TORVANE_ADMIN_PASSWORD=... console_poller --port 8080 [--viewers 10]
//       [--seconds 0] [--dwell 15] [--ip 10.0.0.1] [--range 10.0.0.0/16]
//
// A route that answers 404 is counted as absent, not timed; any other answer
// than 200 is an error. Only 127.0.0.1 is ever contacted.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gStop{false};
std::atomic<int> gErrorLines{0};
void onSignal(int) { gStop.store(true); }

struct Options {
  int port = 0;
  std::string user = "admin";
  int viewers = 10;
  double seconds = 0;  // 0: until SIGTERM
  double dwell = 15;   // seconds on each page of the browsing tab
  std::string ip = "10.0.0.1";
  std::string range = "10.0.0.0/16";
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "console_poller: %s\n", msg.c_str());
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--port")
      o.port = std::atoi(next().c_str());
    else if (flag == "--user")
      o.user = next();
    else if (flag == "--viewers")
      o.viewers = std::atoi(next().c_str());
    else if (flag == "--seconds")
      o.seconds = std::atof(next().c_str());
    else if (flag == "--dwell")
      o.dwell = std::atof(next().c_str());
    else if (flag == "--ip")
      o.ip = next();
    else if (flag == "--range")
      o.range = next();
    else
      die("unknown flag " + flag);
  }
  if (o.port <= 0 || o.port > 65535) die("--port is required");
  if (o.viewers < 1) die("--viewers must be at least 1");
  return o;
}

// Percent-encodes a query value.
std::string queryEscape(const std::string& v) {
  std::string out;
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

struct RouteStats {
  std::vector<double> ms;  // latencies of 200 answers
  size_t absent = 0;       // 404
  size_t errors = 0;       // anything else, or no answer
};

class Recorder {
 public:
  void add(const std::string& route, int status, double ms) {
    std::lock_guard lock(mu_);
    RouteStats& r = routes_[route];
    if (status == 200)
      r.ms.push_back(ms);
    else if (status == 404)
      ++r.absent;
    else
      ++r.errors;
  }
  std::map<std::string, RouteStats> take() {
    std::lock_guard lock(mu_);
    return routes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, RouteStats> routes_;
};

// Sleeps until t or until the run stops; false when it stopped.
bool sleepUntil(Clock::time_point t, Clock::time_point end) {
  while (!gStop.load()) {
    auto now = Clock::now();
    if (now >= end) return false;
    if (now >= t) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(t - now, std::chrono::milliseconds(50)));
  }
  return false;
}

// One browser tab: its own keep-alive connection and the session cookie.
class Tab {
 public:
  Tab(const Options& o, std::string cookie, Recorder& rec)
      : cli_("127.0.0.1", o.port), cookie_(std::move(cookie)), rec_(rec), host_("127.0.0.1:" + std::to_string(o.port)) {
    cli_.set_keep_alive(true);
    cli_.set_read_timeout(30, 0);
    cli_.set_connection_timeout(5, 0);
  }

  void get(const std::string& label, const std::string& path) {
    httplib::Headers h = {{"Cookie", cookie_}, {"Host", host_}};
    if (path.rfind("/htmx/", 0) == 0) h.emplace("HX-Request", "true");
    auto t0 = Clock::now();
    auto res = cli_.Get(path.c_str(), h);
    if (!res && res.error() != httplib::Error::ConnectionTimeout && res.error() != httplib::Error::Read) {
      // The server closed the idle keep-alive connection as the request
      // went out: a browser sends it again on a new connection, so does this.
      res = cli_.Get(path.c_str(), h);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const int status = res ? res->status : -1;
    if (status != 200 && status != 404 && gErrorLines.fetch_add(1) < 20) {
      std::fprintf(stderr, "console_poller: %s: %s\n", path.c_str(),
                   res ? ("status " + std::to_string(status)).c_str() : httplib::to_string(res.error()).c_str());
    }
    rec_.add(label, status, ms);
  }

 private:
  httplib::Client cli_;
  std::string cookie_;
  Recorder& rec_;
  std::string host_;
};

// Signs in through the login form; returns the Cookie header's value.
std::string login(const Options& o, const std::string& password, Clock::time_point end) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(o.port);
  const std::string body = "username=" + queryEscape(o.user) + "&password=" + queryEscape(password);
  // The node may still be starting: retry until it answers.
  while (!gStop.load() && Clock::now() < end) {
    httplib::Client cli("127.0.0.1", o.port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(30, 0);
    if (auto page = cli.Get("/login"); page && page->status == 200) {
      httplib::Headers h = {{"Origin", origin}, {"Referer", origin + "/login"}};
      auto res = cli.Post("/login", h, body, "application/x-www-form-urlencoded");
      if (!res) die("no answer to POST /login");
      if (res->status != 302 || res->get_header_value("Location") != "/ui/dashboard")
        die("login failed: status " + std::to_string(res->status));
      std::string cookie;
      auto range = res->headers.equal_range("Set-Cookie");
      for (auto it = range.first; it != range.second; ++it) {
        std::string v = it->second.substr(0, it->second.find(';'));
        if (!cookie.empty()) cookie += "; ";
        cookie += v;
      }
      if (cookie.empty()) die("login set no cookie");
      return cookie;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  die("the node did not answer /login");
}

struct Poll {
  std::string label, path;
  double every;  // seconds; 0: once, at load
};

// Loads a page and polls its routes until `leave` or the end of the run.
void visit(Tab& tab, const std::string& label, const std::string& path, const std::vector<Poll>& polls,
           Clock::time_point leave, Clock::time_point end) {
  tab.get(label, path);
  std::vector<Clock::time_point> due(polls.size(), Clock::now());
  for (;;) {
    size_t k = 0;
    for (size_t i = 1; i < polls.size(); ++i)
      if (due[i] < due[k]) k = i;
    if (polls.empty() || due[k] >= leave) {
      sleepUntil(leave, end);
      return;
    }
    if (!sleepUntil(due[k], end)) return;
    tab.get(polls[k].label, polls[k].path);
    due[k] = polls[k].every > 0
                 ? due[k] + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(polls[k].every))
                 : Clock::time_point::max();
  }
}

void dashboardTab(Tab& tab, Clock::time_point end) {
  const std::vector<Poll> feeds = {
      {"/htmx/dashboard-traffic", "/htmx/dashboard-traffic", 10},
      {"/htmx/dashboard-protocols", "/htmx/dashboard-protocols", 15},
      {"/htmx/dashboard-service-types", "/htmx/dashboard-service-types", 15},
      {"/htmx/dashboard-top-destinations", "/htmx/dashboard-top-destinations", 10},
      {"/htmx/dashboard-top-sources", "/htmx/dashboard-top-sources", 10},
      {"/htmx/topbar-stats", "/htmx/topbar-stats", 10},
  };
  visit(tab, "/ui/dashboard", "/ui/dashboard", feeds, Clock::time_point::max(), end);
}

void browseTab(Tab& tab, const Options& o, int viewer, Clock::time_point end) {
  const std::string ip = queryEscape(o.ip);
  const std::string topbar = {"/htmx/topbar-stats"};
  struct Page {
    std::string label, path;
    std::vector<Poll> polls;
  };
  const std::vector<Page> pages = {
      {"/ui/netstats", "/ui/netstats", {}},
      {"/ui/trafficmap", "/ui/trafficmap", {{"/api/v1/geo/traffic", "/api/v1/geo/traffic", 5}}},
      {"/ui/edges",
       "/ui/edges",
       {{"/htmx/edges", "/htmx/edges", 10}, {"/htmx/edge-map-data", "/htmx/edge-map-data", 30}}},
      {"/ui/bandwidth", "/ui/bandwidth", {}},
      {"/ui/bandwidth/:ip", "/ui/bandwidth/" + o.ip, {}},
      {"/ui/classifications",
       "/ui/classifications",
       {{"/htmx/classifications", "/htmx/classifications", 10},
        {"/htmx/service-distribution", "/htmx/service-distribution", 15}}},
      {"/ui/flows",
       "/ui/flows",
       {{"/htmx/flow-stats", "/htmx/flow-stats", 5},
        {"/htmx/top-talkers", "/htmx/top-talkers", 0},
        {"/htmx/top-flows", "/htmx/top-flows", 0},
        {"/htmx/stats", "/htmx/stats", 0}}},
      {"/ui/ipsearch",
       "/ui/ipsearch",
       {{"/htmx/topbar-ipsearch?q=<prefix>", "/htmx/topbar-ipsearch?q=" + queryEscape(o.ip.substr(0, o.ip.rfind('.'))),
         0},
        {"/htmx/ipsearch?q=<ip>", "/htmx/ipsearch?q=" + ip, 0},
        {"/htmx/ipsearch?q=<range>", "/htmx/ipsearch?q=" + queryEscape(o.range), 0},
        {"/htmx/ip-detail?ip=<ip>", "/htmx/ip-detail?ip=" + ip, 0},
        {"/htmx/ip-live?ip=<ip>", "/htmx/ip-live?ip=" + ip, 5}}},
  };
  const auto dwell = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.dwell));
  // Viewers start their walk on different pages, so every page has visitors.
  for (size_t n = static_cast<size_t>(viewer); !gStop.load() && Clock::now() < end; ++n) {
    const Page& p = pages[n % pages.size()];
    std::vector<Poll> polls = p.polls;
    polls.push_back({topbar, topbar, 10});  // the layout's top bar on every page
    visit(tab, p.label, p.path, polls, Clock::now() + dwell, end);
  }
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, k == 0 ? 0 : k - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  const char* pw = std::getenv("TORVANE_ADMIN_PASSWORD");
  if (!pw || !*pw) die("TORVANE_ADMIN_PASSWORD is not set");
  const std::string password = pw;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  const auto started = Clock::now();
  const auto end = o.seconds > 0
                       ? started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds))
                       : Clock::time_point::max();
  Recorder rec;
  std::vector<std::thread> threads;
  for (int v = 0; v < o.viewers && !gStop.load(); ++v) {
    std::string cookie = login(o, password, started + std::chrono::seconds(120));
    // Each viewer opened its dashboard a little after the previous one, so
    // their timers are spread over the polling period as real viewers' are.
    const auto offset = std::chrono::milliseconds(10000 * v / o.viewers);
    threads.emplace_back([&, cookie, offset] {
      if (!sleepUntil(started + offset, end)) return;
      Tab tab(o, cookie, rec);
      dashboardTab(tab, end);
    });
    threads.emplace_back([&, cookie, offset, v] {
      if (!sleepUntil(started + offset, end)) return;
      Tab tab(o, cookie, rec);
      browseTab(tab, o, v, end);
    });
  }
  std::fprintf(stderr, "console_poller: %d viewers signed in\n", o.viewers);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();

  auto routes = rec.take();
  std::printf("%-36s %7s %6s %6s %9s %9s %9s\n", "route", "ok", "absent", "errors", "p50 ms", "p99 ms", "max ms");
  std::string json =
      "{\"viewers\":" + std::to_string(o.viewers) + ",\"seconds\":" + std::to_string(secs) + ",\"routes\":{";
  bool first = true;
  for (auto& [route, r] : routes) {
    std::sort(r.ms.begin(), r.ms.end());
    const double p50 = percentile(r.ms, 0.50), p99 = percentile(r.ms, 0.99), mx = r.ms.empty() ? 0 : r.ms.back();
    if (r.ms.empty()) {
      std::printf("%-36s %7zu %6zu %6zu %9s %9s %9s\n", route.c_str(), r.ms.size(), r.absent, r.errors, "-", "-", "-");
    } else {
      std::printf("%-36s %7zu %6zu %6zu %9.2f %9.2f %9.2f\n", route.c_str(), r.ms.size(), r.absent, r.errors, p50, p99,
                  mx);
    }
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s\"%s\":{\"ok\":%zu,\"absent\":%zu,\"errors\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}",
                  first ? "" : ",", route.c_str(), r.ms.size(), r.absent, r.errors, p50, p99, mx);
    json += buf;
    first = false;
  }
  json += "}}";
  std::printf("%s\n", json.c_str());
  return 0;
}
