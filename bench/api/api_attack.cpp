// The API server under hostile clients on loopback, in a child process so
// its memory is measured alone:
//   1. authenticated requests per second (GET /api/v1/status, a real key,
//      32 keep-alive clients);
//   2. /health latency (a fresh connection per probe) beside 2,000 idle
//      connections, then beside 130 slowloris connections (one header byte
//      a second each, reopened when the server closes them);
//   3. peak resident size, and /health latency, during three memory
//      attacks by unauthenticated clients, each kept up for at least 10 s:
//      400 MB of headers, chunked bodies past the 8 MB cap, 100 parallel
//      8 MB bodies.
//
//   api_attack [--seconds 5] [--attackers apart|shared] [--only headers|chunked|bodies]
//
// --only runs just that memory attack (after the quiet probe).
//
// Attackers send from 127.0.0.2 on, the probe from 127.0.0.1. The memory
// attacks run in a process of their own: by default (apart) it is held to
// the upper half of the CPUs and the server and the probe to the lower
// half, so the figures are those of the server and not of the attacking
// threads crowding it on the same cores; `shared` lets every process run
// on every CPU. The server's CPU time during each attack is printed too.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "raw_http.h"

using namespace torvane;
using testing::RawHTTP;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- where each process runs ------------------------------------------------------

// The CPUs of this process, split in a lower and an upper half.
struct CPUSplit {
  cpu_set_t lower, upper;
  bool usable = false;
};

CPUSplit splitCPUs() {
  CPUSplit s;
  cpu_set_t all;
  CPU_ZERO(&all);
  CPU_ZERO(&s.lower);
  CPU_ZERO(&s.upper);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return s;
  int n = CPU_COUNT(&all);
  if (n < 4) return s;
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, seen++ < n / 2 ? &s.lower : &s.upper);
  }
  s.usable = true;
  return s;
}

std::string cpuList(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      if (!out.empty()) out += ',';
      out += std::to_string(cpu);
    }
  return out;
}

// Holds every thread of a process (and those it makes later) to the set.
void pinProcess(pid_t pid, const cpu_set_t& set) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

// Nanoseconds the threads of a process have run and have waited, runnable,
// for a CPU (the scheduler's own account); threads that ended are left out.
struct SchedTimes {
  double run = 0, wait = 0;
};

SchedTimes schedTimes(pid_t pid) {
  SchedTimes t;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) {
      t.run += run / 1e9;
      t.wait += wait / 1e9;
    }
  }
  return t;
}

// Seconds of CPU (user and system) a process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t next = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the server, in the child -----------------------------------------------------

[[noreturn]] void serveChild(int reportFd, int controlFd) {
  {
    bench::BenchServer server("api_attack", std::string(32, 's'));
    if (!server.Start()) std::_Exit(1);
    std::string line = std::to_string(server.Port()) + " " + server.Key() + "\n";
    (void)!::write(reportFd, line.data(), line.size());
    char c;
    while (::read(controlFd, &c, 1) > 0) {
    }
  }
  std::_Exit(0);
}

// ---- measuring, in the parent -------------------------------------------------------

long statusKB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

std::string source(size_t i) { return "127.0.0." + std::to_string(2 + i % 250); }

double pctOf(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Latencies {
  std::vector<double> ms;
  std::vector<double> connectMs;  // of that, the TCP connect (the accept queue)
  size_t failed = 0;
  double pct(double p) const { return pctOf(ms, p); }
  void print(const char* what) const {
    std::printf(
        "  %-44s /health p50 %8.2f ms  p99 %8.2f ms  (connect p99 %7.2f ms; %zu probes, %zu failed or over 2 s)\n",
        what, pct(0.50), pct(0.99), pctOf(connectMs, 0.99), ms.size(), failed);
  }
};

// Sequential /health probes, each on a fresh connection, for the duration
// or until stop; a probe without an answer in 2 s counts as 2 s.
Latencies probeHealth(int port, std::chrono::milliseconds duration, const std::atomic<bool>* stop = nullptr) {
  Latencies out;
  auto until = Clock::now() + duration;
  while (Clock::now() < until && !(stop && stop->load())) {
    auto t0 = Clock::now();
    bool ok = false;
    try {
      RawHTTP c(port);
      out.connectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (c.Send("GET /health HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", 2s)) {
        auto a = c.ReadAnswer(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 2s - Clock::now()));
        ok = a && a->Status == 200;
      }
    } catch (const std::exception&) {
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!ok) {
      ++out.failed;
      ms = std::max(ms, 2000.0);
    }
    out.ms.push_back(ms);
    std::this_thread::sleep_for(10ms);
  }
  std::sort(out.ms.begin(), out.ms.end());
  std::sort(out.connectMs.begin(), out.connectMs.end());
  return out;
}

void authenticatedLoad(int port, const std::string& key, int clients, int seconds) {
  std::atomic<size_t> ok{0}, failed{0};
  std::vector<std::vector<double>> lat(clients);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  const std::string req = "GET /api/v1/status HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      std::unique_ptr<RawHTTP> c;
      while (Clock::now() < until) {
        try {
          if (!c) c = std::make_unique<RawHTTP>(port);
          auto t0 = Clock::now();
          std::optional<testing::RawAnswer> a;
          if (c->Send(req, 10s)) a = c->ReadAnswer(10s);
          if (a && a->Status == 200) {
            ++ok;
            lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          } else {
            ++failed;
            c.reset();
          }
        } catch (const std::exception&) {
          ++failed;
          c.reset();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  Latencies all;
  for (auto& v : lat) all.ms.insert(all.ms.end(), v.begin(), v.end());
  std::sort(all.ms.begin(), all.ms.end());
  std::printf("  GET /api/v1/status by API key, %d clients: %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  (%zu failed)\n",
              clients, static_cast<double>(ok.load()) / seconds, all.pct(0.5), all.pct(0.99), failed.load());
}

// Keeps n connections open from the attack addresses (100 from each). With
// trickle, each sends one header byte a second, and one the server closes
// is reopened with a new half head.
class Holders {
 public:
  Holders(int port, size_t n, size_t firstSource, bool trickle) : port_(port) {
    conns_.resize(n);
    worker_ = std::thread([this, n, firstSource, trickle] {
      while (!stop_.load()) {
        auto round = Clock::now();
        size_t open = 0;
        for (size_t i = 0; i < n && !stop_.load(); ++i) {
          auto& c = conns_[i];
          try {
            if (c && trickle && !c->Send("x", 100ms)) c.reset();
            if (!c) {
              c = std::make_unique<RawHTTP>(port_, source(firstSource + i / 100));
              if (trickle) c->Send("GET /health HTTP/1.1\r\nHost: b\r\nX-Slow: ", 100ms);
            }
            ++open;
          } catch (const std::exception&) {
            c.reset();
          }
        }
        open_ = open;
        auto wait = trickle ? 1s : 200ms;
        while (!stop_.load() && Clock::now() < round + wait) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Holders() {
    stop_ = true;
    worker_.join();
  }
  size_t open() const { return open_.load(); }

 private:
  int port_;
  std::vector<std::unique_ptr<RawHTTP>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::thread worker_;
};

// Where the attacking process runs: nullptr for anywhere.
const cpu_set_t* gAttackerCPUs = nullptr;

// Runs the attack on `threads` threads of a process of its own while
// /health is probed and the server's resident size sampled; prints both.
template <class Attack>
void memoryAttack(const char* name, pid_t server, int port, int threads, Attack attack) {
  long before = statusKB(server, "VmRSS:");
  double cpuBefore = cpuSeconds(server);
  SchedTimes schedBefore = schedTimes(server);
  int result[2];
  if (::pipe(result) != 0) std::_Exit(1);
  auto t0 = Clock::now();
  // Forked before the parent starts its threads for this attack.
  pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(result[0]);
    if (gAttackerCPUs) ::sched_setaffinity(0, sizeof(cpu_set_t), gAttackerCPUs);
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) ts.emplace_back([&, i] { attack(i, sent); });
    for (auto& t : ts) t.join();
    uint64_t total = sent.load();
    (void)!::write(result[1], &total, sizeof total);
    std::_Exit(0);
  }
  ::close(result[1]);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), statusKB(server, "VmRSS:"));
      std::this_thread::sleep_for(5ms);
    }
  });
  Latencies health;
  std::thread prober([&] { health = probeHealth(port, 600s, &done); });
  uint64_t sent = 0;
  if (::read(result[0], &sent, sizeof sent) != sizeof sent) sent = 0;
  ::close(result[0]);
  ::waitpid(attacker, nullptr, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  prober.join();
  sampler.join();
  double cpu = cpuSeconds(server) - cpuBefore;
  SchedTimes sched = schedTimes(server);
  double waited = sched.wait - schedBefore.wait, ran = sched.run - schedBefore.run;
  std::this_thread::sleep_for(1s);
  long after = statusKB(server, "VmRSS:");
  std::printf(
      "  %-44s sent %6.0f MB in %5.1f s; server RSS %5ld MB before, peak %5ld MB (+%ld MB), %5ld MB after;"
      " server CPU %5.1f s\n",
      name, static_cast<double>(sent) / 1e6, secs, before / 1024, peak.load() / 1024, (peak.load() - before) / 1024,
      after / 1024, cpu);
  health.print("  meanwhile");
  // Time the server's threads were ready to run but had no CPU: that much
  // of the latency is the machine's load, not the server's work.
  std::printf("    server threads: %.1f s on a CPU, %.1f s ready and waiting for one\n", ran, waited);
}

// Streams at least `total` bytes of `unit` after `head`, for at least
// kAttackSeconds, on connections from one attack address, reopening a
// connection the server closes; stops at the time limit in any case.
constexpr auto kAttackSeconds = 10s;

void stream(int port, size_t src, const std::string& head, const std::string& unit, uint64_t total,
            std::atomic<uint64_t>& sent, std::chrono::seconds limit) {
  auto start = Clock::now();
  auto until = start + limit;
  uint64_t mine = 0;
  auto more = [&] { return (mine < total || Clock::now() < start + kAttackSeconds) && Clock::now() < until; };
  while (more()) {
    try {
      RawHTTP c(port, source(src));
      if (!c.Send(head, 5s)) continue;
      while (more() && c.Send(unit, 5s)) {
        mine += unit.size();
        sent += unit.size();
      }
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  bool apart = true;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") {
      seconds = std::atoi(value.c_str());
    } else if (flag == "--attackers" && (value == "apart" || value == "shared")) {
      apart = value == "apart";
    } else if (flag == "--only" && (value == "headers" || value == "chunked" || value == "bodies")) {
      only = value;
    } else {
      std::fprintf(stderr,
                   "usage: api_attack [--seconds N] [--attackers apart|shared] [--only headers|chunked|bodies]\n");
      return 2;
    }
  }
  RawHTTP::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    serveChild(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  char buf[256] = {};
  ssize_t n = ::read(report[0], buf, sizeof buf - 1);
  if (n <= 0) return 1;
  int port = std::atoi(buf);
  std::string key = std::string(buf).substr(std::string(buf).find(' ') + 1);
  key.erase(key.find('\n'));
  std::printf("server pid %d on 127.0.0.1:%d, RSS %ld MB at start\n", child, port, statusKB(child, "VmRSS:") / 1024);

  if (only.empty()) authenticatedLoad(port, key, 32, seconds);
  probeHealth(port, 1s).print("quiet");
  if (only.empty()) {
    Holders idle(port, 2000, 0, false);
    while (idle.open() < 2000) std::this_thread::sleep_for(50ms);
    probeHealth(port, std::chrono::seconds(seconds)).print("beside 2,000 idle connections");
  }
  if (only.empty()) {
    Holders slow(port, 130, 30, true);
    while (slow.open() < 130) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);
    probeHealth(port, std::chrono::seconds(2 * seconds)).print("beside 130 slowloris connections");
  }

  // For the memory attacks only: the figures above keep every CPU for all.
  CPUSplit cpus = splitCPUs();
  if (apart && cpus.usable) {
    pinProcess(child, cpus.lower);
    pinProcess(::getpid(), cpus.lower);
    gAttackerCPUs = &cpus.upper;
    std::printf("memory attacks: server and probe on CPUs %s, attackers on CPUs %s\n", cpuList(cpus.lower).c_str(),
                cpuList(cpus.upper).c_str());
  } else {
    std::printf("memory attacks: server, probe and attackers share every CPU\n");
  }
  const std::string flood = "X-Flood: " + std::string(990, 'f') + "\r\n";
  auto runs = [&](const char* name) { return only.empty() || only == name; };
  if (runs("headers"))
    memoryAttack("400 MB of headers (50 connections)", child, port, 50, [&](int i, std::atomic<uint64_t>& sent) {
      stream(port, 40 + static_cast<size_t>(i) / 25, "GET /health HTTP/1.1\r\nHost: b\r\n", flood, 8'000'000, sent,
             60s);
    });
  std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  if (runs("chunked"))
    memoryAttack("24 MB chunked bodies (20 connections)", child, port, 20, [&](int i, std::atomic<uint64_t>& sent) {
      stream(port, 45 + static_cast<size_t>(i) / 10,
             "POST /api/v1/mitigations HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 24 << 20,
             sent, 60s);
    });
  if (runs("bodies"))
    memoryAttack("100 parallel 8 MB bodies, repeated", child, port, 100, [&](int i, std::atomic<uint64_t>& sent) {
      const size_t size = 8'000'000;
      const std::string head =
          "POST /api/v1/mitigations HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(size) + "\r\n\r\n";
      const std::string part(1 << 16, 'a');
      auto start = Clock::now();
      for (int round = 0; round == 0 || (Clock::now() < start + kAttackSeconds && round < 1000); ++round) {
        try {
          RawHTTP c(port, source(50 + static_cast<size_t>(i) / 50));
          if (!c.Send(head, 5s)) continue;
          size_t s = 0;
          for (; s < size; s += part.size()) {
            size_t n = std::min(part.size(), size - s);
            if (!c.Send(std::string_view(part).substr(0, n), 30s)) break;
            sent += n;
          }
          if (s >= size) (void)c.ReadAnswer(30s);
        } catch (const std::exception&) {
        }
      }
    });
  std::printf("server RSS %ld MB at the end, peak %ld MB\n", statusKB(child, "VmRSS:") / 1024,
              statusKB(child, "VmHWM:") / 1024);
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
