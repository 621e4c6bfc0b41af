// Requests per second and latency percentiles of the API server under 64
// concurrent keep-alive clients on loopback: GET /health, and the
// store-backed GET /api/v1/mitigations authenticated once by API key and
// once by console session cookie.
//
//   api_load [--clients 64] [--seconds 5] [--mitigations 50]
//
// The server runs in this process on 127.0.0.1 with a fresh SQLite file.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "common.h"
#include "web/session.h"

using namespace torvane;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  size_t ok = 0, failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
};

Result run(int port, const std::string& path, const httplib::Headers& headers, int clients, int seconds) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<size_t> fails(clients, 0);
  std::atomic<bool> go{false};
  auto deadline = std::make_shared<Clock::time_point>();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(30, 0);
      while (!go.load()) std::this_thread::yield();
      while (Clock::now() < *deadline) {
        auto t0 = Clock::now();
        auto res = cli.Get(path.c_str(), headers);
        auto t1 = Clock::now();
        if (!res || res->status != 200) {
          ++fails[i];
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  auto start = Clock::now();
  *deadline = start + std::chrono::seconds(seconds);
  go = true;
  for (auto& t : threads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < clients; ++i) {
    r.ok += lat[i].size();
    r.failed += fails[i];
    r.latenciesMs.insert(r.latenciesMs.end(), lat[i].begin(), lat[i].end());
  }
  std::sort(r.latenciesMs.begin(), r.latenciesMs.end());
  return r;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[idx];
}

// Prints one target's figures and returns its failed requests: a run with
// failures measured something else than the answers it reports.
size_t report(const char* name, const Result& r) {
  std::printf("%-34s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  (%zu ok, %zu failed)\n", name,
              static_cast<double>(r.ok) / r.seconds, pct(r.latenciesMs, 0.50), pct(r.latenciesMs, 0.99), r.ok,
              r.failed);
  return r.failed;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64, seconds = 5, mitigationCount = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--mitigations") mitigationCount = std::atoi(argv[i + 1]);
  }
  const std::string sessionKey = base::RandomBytes(32);
  {
    bench::BenchServer server("api_load", sessionKey);
    for (int i = 0; i < mitigationCount; ++i) {
      models::MitigationAction m;
      m.ID = base::NewUUID();
      m.TargetIP = "198.51.100." + std::to_string(i % 250);
      m.Type = models::MitigationTypeNullRoute;
      m.Status = models::MitigationStatusActive;
      m.CreatedAt = m.UpdatedAt = base::SystemClock::Instance().Now();
      m.CreatedBy = "bench";
      server.Mitigations().SaveActive(m);
    }
    if (!server.Start()) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    int port = server.Port();
    web::Sessions sessions(sessionKey);
    std::string cookie =
        std::string(web::kSessionCookieName) + "=" + sessions.CreateSessionToken("admin", "admin", "viewer");

    std::printf("%d keep-alive clients, %d s per target, %d active mitigations, pool %zu threads\n", clients, seconds,
                mitigationCount, server.Transport().Threads);
    size_t failed = report("GET /health", run(port, "/health", {}, clients, seconds));
    failed += report("GET /api/v1/mitigations (key)",
                     run(port, "/api/v1/mitigations", {{"Authorization", "Bearer " + server.Key()}}, clients, seconds));
    failed += report("GET /api/v1/mitigations (cookie)",
                     run(port, "/api/v1/mitigations", {{"Cookie", cookie}}, clients, seconds));
    if (failed > 0) {
      std::fprintf(stderr, "%zu requests failed\n", failed);
      return 1;
    }
  }
  return 0;
}
