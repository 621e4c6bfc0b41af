// e2e_ingest_collector: the node's IPFIX collector with the node's flow
// handler (orchestrator::FlowPath) behind it, for the ingest benchmark (bench/e2e/ingest.sh):
// the detection engine (running, with its window task), the flow tracker
// with the ASN resolver, and the GeoIP tracker over small city and ASN
// databases written at start into a temporary directory.
//
//   e2e_ingest_collector --listen 127.0.0.1:2066 [--prefix 203.0.113.0/24]
//
// Prints "listening <port>" once the socket is open. On SIGINT or SIGTERM it
// lets the ring drain, stops, and prints one JSON line in the format of
// bench/ipfix's ipfix_ingest_collector (flows handled and the collector's
// statistics) plus the attacks detection reported.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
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

namespace {

namespace ipfix = torvane::ipfix;
namespace tt = torvane::testing;

// A few dozen networks across the address space, so that spoofed sources
// hit and miss the databases the way real ones do, and the sender's default
// sources (198.18.0.0/15) resolve.
void writeFixtureDatabases(const tt::TempDir& dir) {
  std::vector<tt::MmdbCityRecord> cities;
  std::vector<tt::MmdbASNRecord> asns;
  static const char* kCountries[][2] = {{"DE", "Germany"}, {"US", "United States"}, {"FR", "France"},
                                        {"JP", "Japan"},   {"BR", "Brazil"},        {"NL", "Netherlands"}};
  for (int i = 0; i < 48; ++i) {
    const int first = 1 + i * 4;  // 1.0.0.0/8, 5.0.0.0/8, ...
    if (first >= 224) break;
    const std::string net = std::to_string(first) + ".0.0.0/8";
    const auto& c = kCountries[i % 6];
    cities.push_back({net, c[0], c[1], std::string("City ") + std::to_string(i), 10.0 + i, 5.0 + i});
    asns.push_back({net, static_cast<uint32_t>(64512 + i), "Bench AS " + std::to_string(i)});
  }
  cities.push_back({"198.18.0.0/15", "DE", "Germany", "Bench City", 52.5, 13.4});
  asns.push_back({"198.18.0.0/15", 64999, "Bench Sources"});
  tt::WriteCityMmdb(dir.file("city.mmdb"), cities);
  tt::WriteASNMmdb(dir.file("asn.mmdb"), asns);
}

}  // namespace

int main(int argc, char** argv) {
  torvane::config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:2066";
  std::string prefix = "203.0.113.0/24";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      cfg.ListenAddr = argv[++i];
    } else if (a == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else {
      std::fprintf(stderr, "usage: e2e_ingest_collector [--listen HOST:PORT] [--prefix CIDR]\n");
      return 2;
    }
  }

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
  try {
    writeFixtureDatabases(dir);
    // The node's defaults for detection (enabled), and its tracker window.
    torvane::config::DetectionConfig det;
    det.Enabled = true;
    constexpr int kTrackerWindowSec = 10;
    geo = std::make_unique<torvane::geoip::Tracker>(dir.file("city.mmdb"), dir.file("asn.mmdb"), kTrackerWindowSec,
                                                    logger);
    detection = std::make_unique<torvane::detection::Engine>(det, logger);
    detection->SetAttackDetectedHandler([&](torvane::models::Attack&) { attacks.fetch_add(1); });
    detection->Start();
    flows = std::make_unique<ipfix::FlowTracker>(kTrackerWindowSec);
    path = std::make_unique<torvane::orchestrator::FlowPath>(detection.get(), flows.get(), geo.get());

    auto matcher = std::make_shared<ipfix::NetworkMatcher>();
    matcher->UpdatePrefixes({prefix});
    collector = std::make_unique<ipfix::Collector>(cfg, logger);
    collector->SetNetworkMatcher(matcher);
    // The node's flow handler itself, plus the counts this bench reports.
    collector->SetHandler([&](ipfix::FlowBatch b) {
      path->Handle(b);
      handled.fetch_add(b.size(), std::memory_order_relaxed);
      batches.fetch_add(1, std::memory_order_relaxed);
    });
    collector->Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start: %s\n", e.what());
    return 1;
  }
  std::printf("listening %u\n", collector->LocalPort());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  for (int i = 0; i < 5000 && collector->Stats().RingBufferLen > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  collector->Stop();
  detection->Stop();
  base::Json out = base::Json::object();
  out["flows_handled"] = handled.load();
  out["batches_handled"] = batches.load();
  out["attacks_detected"] = attacks.load();
  out["stats"] = ipfix::ToJson(collector->Stats());
  std::printf("%s\n", base::Dump(out).c_str());
  return 0;
}
