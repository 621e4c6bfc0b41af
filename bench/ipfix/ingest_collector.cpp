// ipfix_ingest_collector: the node's IPFIX collector with a handler that
// only counts, for the ingest benchmark (bench/ipfix/ingest.sh).
//
//   ipfix_ingest_collector --listen 127.0.0.1:2066
//
// Prints "listening <port>" once the socket is open. On SIGINT or SIGTERM it
// lets the ring drain, stops, and prints one JSON line with the flows the
// handler saw and the collector's statistics.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/config.h"
#include "ipfix/collector.h"

int main(int argc, char** argv) {
  torvane::config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:2066";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      cfg.ListenAddr = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ipfix_ingest_collector [--listen HOST:PORT]\n");
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any task starts

  std::atomic<uint64_t> flows{0}, batches{0}, packets{0};
  torvane::ipfix::Collector collector(cfg, logging::Logger::Nop());
  collector.SetHandler([&](torvane::ipfix::FlowBatch b) {
    uint64_t p = 0;
    for (const auto& f : b) p += f.Packets;
    packets.fetch_add(p, std::memory_order_relaxed);
    flows.fetch_add(b.size(), std::memory_order_relaxed);
    batches.fetch_add(1, std::memory_order_relaxed);
  });
  try {
    collector.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start: %s\n", e.what());
    return 1;
  }
  std::printf("listening %u\n", collector.LocalPort());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  for (int i = 0; i < 5000 && collector.Stats().RingBufferLen > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  collector.Stop();
  base::Json out = base::Json::object();
  out["flows_handled"] = flows.load();
  out["batches_handled"] = batches.load();
  out["packets_handled"] = packets.load();
  out["stats"] = torvane::ipfix::ToJson(collector.Stats());
  std::printf("%s\n", base::Dump(out).c_str());
  return 0;
}
