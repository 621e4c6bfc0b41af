// e2e_ingest_collector: the node's IPFIX collector with the node's flow
// handler (orchestrator::FlowPath) behind it, for the ingest benchmark (bench/e2e/ingest.sh):
// the detection engine (running, with its window task), the flow tracker
// with the ASN resolver, and the GeoIP tracker over small city and ASN
// databases written at start into a temporary directory.
//
//   e2e_ingest_collector --listen 127.0.0.1:2066 [--prefix 203.0.113.0/24]
//                        [--shards N] [--networks N] [--geo-dir DIR] [--fast-path]
//
// Detection runs with the node's defaults; --fast-path turns the per-batch
// fast path on as well (at its default thresholds).
//
// With --geo-dir the databases are kept in DIR (written there when missing),
// so a benchmark that starts the collector many times writes them once.
//
// Prints "listening <port>" once the socket is open. On SIGINT or SIGTERM it
// lets the ring drain, stops, and prints one JSON line in the format of
// bench/ipfix's ipfix_ingest_collector (flows handled and the collector's
// statistics) plus the attacks detection reported, the heap allocations
// made while the collector ran (from "listening" to the stop) per handled
// flow, and the peak resident size.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "detection/engine.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "ipfix/tracker.h"
#include "log/logger.h"
#include "mmdb_fixture.h"
#include "orchestrator/flow_path.h"
#include "temp_dir.h"
#include "alloc_count.h"

namespace {

namespace ipfix = torvane::ipfix;
namespace tt = torvane::testing;

// NETWORKS networks (default 100,000) in each database, spread over the
// public IPv4 space as /24s, so lookups walk a tree of realistic depth and
// spoofed sources hit and miss the way real ones do; the sender's default
// sources (198.18.0.0/15) resolve.
void writeFixtureDatabases(const std::string& city, const std::string& asn, size_t networks) {
  std::vector<tt::MmdbCityRecord> cities;
  std::vector<tt::MmdbASNRecord> asns;
  static const char* kCountries[][2] = {{"DE", "Germany"}, {"US", "United States"}, {"FR", "France"},
                                        {"JP", "Japan"},   {"BR", "Brazil"},        {"NL", "Netherlands"}};
  cities.reserve(networks + 1);
  asns.reserve(networks + 1);
  uint64_t rng = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < networks; ++i) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    // A /24 in 1.0.0.0 - 223.255.255.0, avoiding the private and reserved
    // first octets the tracker refuses anyway.
    uint32_t first = 1 + static_cast<uint32_t>(rng % 223);
    if (first == 10 || first == 127 || first == 198 || first == 203) first = 11;
    const uint32_t net = (first << 24) | (static_cast<uint32_t>(rng >> 20) & 0x00ffff00u);
    const std::string cidr = ipfix::IPv4String(net) + "/24";
    const auto& c = kCountries[i % 6];
    cities.push_back(
        {cidr, c[0], c[1], std::string("City ") + std::to_string(i % 5000), 10.0 + (i % 50), 5.0 + (i % 40)});
    asns.push_back({cidr, static_cast<uint32_t>(64512 + i % 20000), "Bench AS " + std::to_string(i % 20000)});
  }
  cities.push_back({"198.18.0.0/15", "DE", "Germany", "Bench City", 52.5, 13.4});
  asns.push_back({"198.18.0.0/15", 64999, "Bench Sources"});
  tt::WriteCityMmdb(city, cities);
  tt::WriteASNMmdb(asn, asns);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  torvane::config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:2066";
  std::string prefix = "203.0.113.0/24";
  size_t networks = 100'000;
  std::string geoDir;
  bool fastPath = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      cfg.ListenAddr = argv[++i];
    } else if (a == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else if (a == "--shards" && i + 1 < argc) {
      cfg.HandlerShards = std::stoll(argv[++i]);
    } else if (a == "--networks" && i + 1 < argc) {
      networks = std::stoul(argv[++i]);
    } else if (a == "--fast-path") {
      fastPath = true;
    } else if (a == "--geo-dir" && i + 1 < argc) {
      geoDir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: e2e_ingest_collector [--listen HOST:PORT] [--prefix CIDR] [--shards N] [--networks N] "
                   "[--geo-dir DIR] [--fast-path]\n");
      return 2;
    }
  }
  const size_t shards = ipfix::HandlerShardCount(cfg.HandlerShards);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any task starts

  tt::TempDir dir;
  auto logger = logging::Logger::Nop();
  std::unique_ptr<torvane::geoip::Tracker> geo;
  std::unique_ptr<torvane::detection::Engine> detection;
  std::unique_ptr<ipfix::FlowTracker> flows;
  std::unique_ptr<torvane::orchestrator::FlowPath> path;
  std::unique_ptr<ipfix::Collector> collector;
  std::atomic<uint64_t> handled{0}, batches{0}, attacks{0};
  std::string cityPath, asnPath;
  try {
    // Named by their size, so a kept directory never serves another size.
    const std::string geoBase = geoDir.empty() ? dir.path().string() : geoDir;
    const std::string tag = std::to_string(networks);
    cityPath = geoBase + "/city-" + tag + ".mmdb";
    asnPath = geoBase + "/asn-" + tag + ".mmdb";
    if (!exists(cityPath) || !exists(asnPath)) {
      // Written under temporary names and renamed, so a collector stopped
      // mid-write leaves no half database behind for the next one.
      writeFixtureDatabases(cityPath + ".part", asnPath + ".part", networks);
      std::rename((cityPath + ".part").c_str(), cityPath.c_str());
      std::rename((asnPath + ".part").c_str(), asnPath.c_str());
    }
    // The node's defaults for detection (enabled), and its tracker window.
    torvane::config::DetectionConfig det;
    det.Enabled = true;
    det.FastDetectEnabled = fastPath;
    constexpr int kTrackerWindowSec = 10;
    geo = std::make_unique<torvane::geoip::Tracker>(cityPath, asnPath, kTrackerWindowSec, logger,
                                                    base::SystemClock::Instance(), true,
                                                    torvane::geoip::TrackerLimits{}, shards);
    detection = std::make_unique<torvane::detection::Engine>(det, logger);
    detection->SetAttackDetectedHandler([&](torvane::models::Attack&) { attacks.fetch_add(1); });
    detection->Start();
    flows = std::make_unique<ipfix::FlowTracker>(kTrackerWindowSec, base::SystemClock::Instance(), true,
                                                 ipfix::FlowTrackerLimits{}, shards);
    path = std::make_unique<torvane::orchestrator::FlowPath>(detection.get(), flows.get(), geo.get());

    auto matcher = std::make_shared<ipfix::NetworkMatcher>();
    matcher->UpdatePrefixes({prefix});
    detection->SetDetectionScope(matcher, nullptr);
    collector = std::make_unique<ipfix::Collector>(cfg, logger);
    collector->SetNetworkMatcher(matcher);
    // The node's flow handler itself, plus the counts this bench reports.
    collector->SetShardedHandler(
        ipfix::ShardedBatchHandler([&](size_t shard, ipfix::FlowBatch b, std::span<const uint32_t> ends) {
          path->Handle(b, shard, ends);
          handled.fetch_add(b.size(), std::memory_order_relaxed);
          batches.fetch_add(1, std::memory_order_relaxed);
        }));
    collector->Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start: %s\n", e.what());
    return 1;
  }
  std::printf("listening %u\n", collector->LocalPort());
  std::fflush(stdout);
  const uint64_t allocsAtStart = torvane::bench::Allocations();

  int sig = 0;
  sigwait(&set, &sig);
  for (int i = 0; i < 5000 && collector->Stats().RingBufferLen > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  collector->Stop();
  detection->Stop();
  const uint64_t allocs = torvane::bench::Allocations() - allocsAtStart;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  base::Json out = base::Json::object();
  out["flows_handled"] = handled.load();
  out["batches_handled"] = batches.load();
  out["attacks_detected"] = attacks.load();
  out["shards"] = collector->ShardCount();
  out["fast_path"] = fastPath;
  const auto over = detection->WindowOverflow();
  out["window_key_overflow_flows"] = over.KeyFlows;
  out["out_of_scope_flows"] = over.OutOfScopeFlows;
  out["allocations"] = allocs;
  out["allocs_per_flow"] =
      handled.load() == 0 ? 0.0 : static_cast<double>(allocs) / static_cast<double>(handled.load());
  out["peak_rss_kib"] = static_cast<int64_t>(ru.ru_maxrss);
  out["stats"] = ipfix::ToJson(collector->Stats());
  std::printf("%s\n", base::Dump(out).c_str());
  return 0;
}
