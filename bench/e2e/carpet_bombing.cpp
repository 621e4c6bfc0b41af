// e2e_carpet_bombing: a flood spread over every address of one /24 at once,
// beside a steady background, through the node's own components: an
// orchestrator (standalone, its SQLite file in a temporary directory, Redis
// off, automatic mitigation on) whose BGP speaker announces to a gobgpd on
// loopback, and the node's flow path (orchestrator::FlowPath over that
// orchestrator's detection engine and a flow tracker) behind an IPFIX
// collector. bench/ipfix's ipfix_sender feeds it.
//
//   e2e_carpet_bombing [--fast-path] [--targets 256] [--background-rate 1000000]
//                      [--flood-rate 25600] [--steady-rate 25600] [--shards N]
//                      [--window 1] [--route-wait 120] [--sender PATH]
//
// The own network is 198.51.100.0/24 (the targets, from .0 up) and
// 203.0.113.0/24 (the background's 256 addresses, judged as well). Steady
// traffic reaches every target and the background runs at its rate until
// every address has a mature baseline; then one sender floods all targets at
// once (a spoofed source per record, 5,000 packets each, so the fast path
// sees a flood in every message too). It waits until every target's
// blackhole route is at gobgpd (or --route-wait seconds) and reports:
//   - batches dropped at the collector's rings during the flood;
//   - the flow path's stall: the longest call of the shard handler (the
//     time a shard's next batch waited in its ring), before and during the
//     flood, and the rings' highest fill seen, all shards together (of
//     4,096 entries each; sampled every 2 ms);
//   - from the first "Attack detected" log line of a target (the window, or
//     the fast path's batch, that found it) to the first and to the last
//     route at gobgpd, and the flood's start to the first attack;
//   - routes announced for background addresses (false positives).
// Route arrivals are the lines of `gobgp monitor global rib`, stamped when
// read. With --fast-path the engine's five-minute start-up hold-off is
// skipped by moving the node's steady clock forward once the baselines are
// mature (wall time is untouched).
//
// One JSON line at the end. Exits non-zero when a target got no route, or
// when an address was blackholed before the flood or among the background
// (the figures of such a run are not comparable). Everything stays on
// 127.0.0.1 and every sender is bounded in time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd_process.h"
#include "config/config.h"
#include "detection/engine.h"
#include "gobgpd.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "log/logger.h"
#include "orchestrator/flow_path.h"
#include "orchestrator/orchestrator.h"
#include "temp_dir.h"

namespace {

namespace tt = torvane::testing;
using SC = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTargetNet = "198.51.100.";
constexpr const char* kBackgroundNet = "203.0.113.";

// The system clock, whose steady time can be moved forward (wall time never).
class ShiftedClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::SystemClock::Instance().Now(); }
  base::SteadyTime SteadyNow() const override {
    return base::SystemClock::Instance().SteadyNow() + base::Duration(shift_.load());
  }
  void Shift(base::Duration d) { shift_.fetch_add(d.count()); }

 private:
  std::atomic<base::Duration::rep> shift_{0};
};

double msSince(SC::time_point from, SC::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The first "Attack detected" line for a target, stamped when logged, and
// the count of those lines; a short tail of errors for the report.
struct LogWatch {
  std::mutex mu;
  std::optional<SC::time_point> firstAttack;
  std::optional<SC::time_point> lastAttack;
  int attacks = 0;
  std::vector<std::string> errors;

  // Forgets the attacks so far (before the flood); returns their count.
  int Reset() {
    std::lock_guard lk(mu);
    const int n = attacks;
    firstAttack.reset();
    lastAttack.reset();
    attacks = 0;
    return n;
  }

  logging::Logger logger() {
    return logging::Logger({logging::Level::Info, "json", ""}, [this](std::string_view l) {
      const bool attack = l.find("Attack detected") != std::string_view::npos;
      const bool error = l.find("\"level\":\"error\"") != std::string_view::npos;
      if (!attack && !error) return;
      const auto t = SC::now();
      std::lock_guard lk(mu);
      if (attack && l.find(kTargetNet) != std::string_view::npos) {
        if (!firstAttack) firstAttack = t;
        lastAttack = t;
        ++attacks;
      }
      if (error && errors.size() < 20) errors.emplace_back(l);
    });
  }
};

// `gobgp monitor global rib` as a child, each announcement of a /32 stamped
// when its line is read: the first arrival per prefix.
class RouteMonitor {
 public:
  explicit RouteMonitor(int apiPort) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string port = std::to_string(apiPort);
      ::execl("/usr/bin/gobgp", "gobgp", "-u", "127.0.0.1", "-p", port.c_str(), "-j", "monitor", "global", "rib", "-a",
              "ipv4", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~RouteMonitor() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(fd_);
  }

  // Prefixes (without "/32") starting with `net`, and their arrival times.
  std::map<std::string, SC::time_point> Arrivals(const std::string& net) {
    std::lock_guard lk(mu_);
    std::map<std::string, SC::time_point> out;
    for (const auto& [p, t] : arrivals_) {
      if (p.starts_with(net)) out.emplace(p, t);
    }
    return out;
  }

 private:
  void read() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      const auto t = SC::now();
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        line(std::string_view(buf).substr(0, nl), t);
      }
    }
  }
  void line(std::string_view l, SC::time_point t) {
    if (l.find("\"withdrawal\":true") != std::string_view::npos) return;
    std::lock_guard lk(mu_);
    for (size_t at = 0; (at = l.find("/32\"", at)) != std::string_view::npos; at += 4) {
      const size_t open = l.rfind('"', at);
      if (open == std::string_view::npos) continue;
      arrivals_.try_emplace(std::string(l.substr(open + 1, at - open - 1)), t);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::map<std::string, SC::time_point> arrivals_;
};

// The longest handler call of each shard since the last Reset, in
// nanoseconds.
struct StallWatch {
  std::array<std::atomic<int64_t>, torvane::ipfix::kMaxHandlerShards> longest{};
  void Record(size_t shard, int64_t ns) {
    auto& l = longest[shard];
    int64_t cur = l.load(std::memory_order_relaxed);
    while (ns > cur && !l.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
    }
  }
  double MaxMs() const {
    int64_t m = 0;
    for (const auto& l : longest) m = std::max(m, l.load());
    return static_cast<double>(m) / 1e6;
  }
  void Reset() {
    for (auto& l : longest) l.store(0);
  }
};

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Options {
  bool fastPath = false;
  int targets = 256;
  uint64_t backgroundRate = 1'000'000;
  uint64_t floodRate = 25'600;
  uint64_t steadyRate = 25'600;
  int64_t shards = 0;
  int64_t window = 1;
  int routeWait = 120;
  std::string sender;
};

Options parse(int argc, char** argv) {
  Options o;
  o.sender = (std::filesystem::path(argv[0]).parent_path() / "../ipfix/ipfix_sender").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--fast-path") {
      o.fastPath = true;
    } else if (a == "--targets") {
      o.targets = std::clamp(std::stoi(next()), 1, 256);
    } else if (a == "--background-rate") {
      o.backgroundRate = std::stoull(next());
    } else if (a == "--flood-rate") {
      o.floodRate = std::stoull(next());
    } else if (a == "--steady-rate") {
      o.steadyRate = std::stoull(next());
    } else if (a == "--shards") {
      o.shards = std::stoll(next());
    } else if (a == "--window") {
      o.window = std::max<int64_t>(1, std::stoll(next()));
    } else if (a == "--route-wait") {
      o.routeWait = std::stoi(next());
    } else if (a == "--sender") {
      o.sender = next();
    } else {
      throw std::runtime_error("unknown flag " + a);
    }
  }
  return o;
}

std::shared_ptr<torvane::config::Config> nodeConfig(const Options& o, const tt::TempDir& dir, int bgpPort) {
  auto cfg = std::make_shared<torvane::config::Config>();
  cfg->Edge.Name = "bench-edge";
  cfg->Redis.Enabled = false;
  cfg->Peer.Enabled = false;
  cfg->Mesh.Enabled = false;
  cfg->Update.Enabled = false;
  cfg->Webhooks.Enabled = false;
  cfg->API.Port = 0;
  cfg->Database.Path = dir.file("torvane.db");
  cfg->BGP.Enabled = true;
  cfg->BGP.LocalASN = 65000;
  cfg->BGP.RouterID = "192.0.2.254";  // also the next hop; gobgpd refuses 127.x
  cfg->BGP.Neighbors = {"127.0.0.1"};
  cfg->BGP.ListenPort = bgpPort;
  cfg->BGP.HoldTime = 9;
  cfg->Network.Prefixes = {std::string(kTargetNet) + "0/24", std::string(kBackgroundNet) + "0/24"};
  auto& d = cfg->Detection;
  d.Enabled = true;
  d.AggregationWindow = o.window;
  d.MinBaselineSamples = 6;
  d.EarlyDetectMinSamples = 6;
  d.PacketRateZ = 3;
  d.MinPacketRate = 100;
  d.MinDuration = 1;
  d.AutoMitigate = true;
  d.FastDetectEnabled = o.fastPath;
  // The bench owns the collector (below), so that it can time the handler.
  cfg->IPFIX.Enabled = false;
  return cfg;
}

tt::ProcessSpec sender(const Options& o, uint16_t port, std::vector<std::string> args) {
  tt::ProcessSpec s;
  s.binary = o.sender;
  s.args = {"--target", "127.0.0.1:" + std::to_string(port)};
  s.args.insert(s.args.end(), args.begin(), args.end());
  return s;
}

int run(const Options& o) {
  if (::access(o.sender.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "missing %s (build ipfix_sender in this tree, or pass --sender)\n", o.sender.c_str());
    return 1;
  }
  tt::TempDir dir;
  const int nodeBgpPort = tt::FreeTcpPort();
  tt::Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = nodeBgpPort;
  tt::Gobgpd router(ro);

  LogWatch log;
  ShiftedClock clock;
  torvane::orchestrator::Orchestrator node("standalone", nodeConfig(o, dir, nodeBgpPort), log.logger(), "bench", "",
                                           clock);
  node.Start();
  if (!tt::Gobgpd::WaitFor([&] { return router.NeighborState() == "established" && node.getRouterConnected(); }, 60s)) {
    std::fprintf(stderr, "no BGP session\n%s\n", router.Log().c_str());
    return 1;
  }
  torvane::detection::Engine* engine = node.detectionEngine();

  // The node's flow path, as initIPFIX builds it, with the handler timed.
  torvane::config::IPFIXConfig ipfixCfg;
  ipfixCfg.ListenAddr = "127.0.0.1:0";
  ipfixCfg.HandlerShards = o.shards;
  const size_t shards = torvane::ipfix::HandlerShardCount(ipfixCfg.HandlerShards);
  torvane::ipfix::FlowTracker flowTracker(10, clock, true, torvane::ipfix::FlowTrackerLimits{}, shards);
  torvane::orchestrator::FlowPath path(engine, &flowTracker, nullptr);
  StallWatch stall;
  torvane::ipfix::Collector collector(ipfixCfg, logging::Logger::Nop(), clock);
  collector.SetNetworkMatcher(node.networkMatcher());
  collector.SetShardedHandler(torvane::ipfix::ShardedBatchHandler(
      [&](size_t shard, torvane::ipfix::FlowBatch flows, std::span<const uint32_t> ends) {
        const auto t0 = SC::now();
        path.Handle(flows, shard, ends);
        stall.Record(shard, std::chrono::duration_cast<std::chrono::nanoseconds>(SC::now() - t0).count());
      }));
  collector.Start();
  const uint16_t port = collector.LocalPort();

  std::atomic<int64_t> ringHigh{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int64_t len = collector.Stats().RingBufferLen;
      if (len > ringHigh.load()) ringHigh.store(len);
      std::this_thread::sleep_for(2ms);
    }
  });

  RouteMonitor routes(router.ApiPort());
  const std::string targets = std::to_string(o.targets);
  const std::string bounded = std::to_string(600);  // seconds; the run ends long before
  tt::ChildProcess background(sender(o, port, {"--rate",      std::to_string(o.backgroundRate),
                                               "--duration",  bounded,
                                               "--dst",       std::string(kBackgroundNet) + "0",
                                               "--dst-count", "256",
                                               "--sources",   "5000",
                                               "--src-base",  "198.18.0.1",
                                               "--dst-port",  "443",
                                               "--packets",   "10",
                                               "--octets",    "8000",
                                               "--seed",      "7",
                                               "--quiet"}));
  tt::ChildProcess steady(
      sender(o, port,
             {"--rate", std::to_string(o.steadyRate), "--duration", bounded, "--dst", std::string(kTargetNet) + "0",
              "--dst-count", targets, "--sources", "20", "--src-base", "198.19.0.1", "--dst-port", "443", "--packets",
              "2", "--octets", "1200", "--quiet"}));
  // Every target and background address has learned its traffic.
  const int64_t keys = o.targets + 256;
  if (!tt::Gobgpd::WaitFor([&] { return engine->BaselineStats().second >= keys; }, 180s)) {
    std::fprintf(stderr, "baselines not mature: %lld of %lld\n", static_cast<long long>(engine->BaselineStats().second),
                 static_cast<long long>(keys));
    return 1;
  }
  // Two more windows, so every key has more than the minimum samples.
  std::this_thread::sleep_for(std::chrono::seconds(2 * o.window));
  if (o.fastPath) clock.Shift(torvane::detection::Engine::kFastHoldOff + 1s);
  const size_t routesBefore = routes.Arrivals("").size();
  const double stallBefore = stall.MaxMs();
  stall.Reset();
  ringHigh.store(0);
  const uint64_t droppedBefore = collector.Stats().RingBufferDropped;
  const std::string loadBefore = loadAverage();

  const int attacksBefore = log.Reset();
  const auto floodStart = SC::now();
  tt::ChildProcess flood(sender(o, port, {"--rate",      std::to_string(o.floodRate),
                                          "--duration",  std::to_string(o.routeWait),
                                          "--dst",       std::string(kTargetNet) + "0",
                                          "--dst-count", targets,
                                          "--spoof",     "--protocol",
                                          "17",          "--src-port",
                                          "53",          "--dst-port",
                                          "53",          "--packets",
                                          "5000",        "--octets",
                                          "6000000",     "--quiet"}));
  const bool all =
      tt::Gobgpd::WaitFor([&] { return routes.Arrivals(kTargetNet).size() >= static_cast<size_t>(o.targets); },
                          std::chrono::seconds(o.routeWait));
  const uint64_t dropped = collector.Stats().RingBufferDropped - droppedBefore;
  const double stallDuring = stall.MaxMs();
  flood.Signal(SIGTERM);
  flood.Wait();

  const auto arrivals = routes.Arrivals(kTargetNet);
  std::optional<SC::time_point> firstRoute, lastRoute;
  for (const auto& [p, t] : arrivals) {
    if (t < floodStart) continue;  // a false positive of the baseline, reported below
    if (!firstRoute || t < *firstRoute) firstRoute = t;
    if (!lastRoute || t > *lastRoute) lastRoute = t;
  }
  base::Json out = base::Json::object();
  out["fast_path"] = o.fastPath;
  out["targets"] = o.targets;
  out["shards"] = collector.ShardCount();
  out["window_s"] = o.window;
  out["background_rate"] = o.backgroundRate;
  out["flood_rate"] = o.floodRate;
  out["routes"] = arrivals.size();
  out["all_routes"] = all;
  out["attacks_logged"] = [&] {
    std::lock_guard lk(log.mu);
    return log.attacks;
  }();
  out["ring_dropped_batches"] = dropped;
  out["ring_high_water"] = ringHigh.load();
  out["stall_before_ms"] = stallBefore;
  out["stall_during_ms"] = stallDuring;
  {
    std::lock_guard lk(log.mu);
    if (log.firstAttack) {
      out["flood_to_first_attack_ms"] = msSince(floodStart, *log.firstAttack);
      out["first_to_last_attack_ms"] = msSince(*log.firstAttack, *log.lastAttack);
      if (firstRoute) out["window_to_first_route_ms"] = msSince(*log.firstAttack, *firstRoute);
      if (lastRoute) out["window_to_last_route_ms"] = msSince(*log.firstAttack, *lastRoute);
    }
    if (!log.errors.empty()) out["errors"] = log.errors;
  }
  if (firstRoute && lastRoute) out["first_to_last_route_ms"] = msSince(*firstRoute, *lastRoute);
  out["routes_before_flood"] = routesBefore;
  out["attacks_before_flood"] = attacksBefore;
  const size_t falseRoutes = routes.Arrivals(kBackgroundNet).size();
  out["false_routes"] = falseRoutes;
  out["load_before"] = loadBefore;
  out["load_after"] = loadAverage();
  std::printf("%s\n", base::Dump(out).c_str());
  std::fflush(stdout);

  sampling.store(false);
  sampler.join();
  background.Signal(SIGTERM);
  steady.Signal(SIGTERM);
  collector.Stop();
  node.Stop();
  return all && routesBefore == 0 && falseRoutes == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_carpet_bombing: %s\n", e.what());
    return 2;
  }
}
