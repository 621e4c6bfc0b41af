// What the whole-node tests share: an IPFIX exporter thread, the node's
// configuration (alone, or one of several on an encrypted mesh), an API key
// stored before the node starts, a wait for the detection's baseline, and
// readers of the stored attack and gobgpd's table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/cmd_process.h"
#include "../support/gobgpd.h"
#include "../support/ipfix_builder.h"
#include "../support/temp_dir.h"
#include "base/clock.h"
#include "http/client.h"
#include "storage/api_keys_db.h"
#include "storage/database.h"
#include "web/apikey.h"

namespace torvane::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "203.0.113.10";
inline constexpr uint32_t kBlackholeCommunity = 65535u * 65536u + 666u;

// Sends IPFIX to the node from its own thread: a steady trickle to the
// target from a few sources, or a flood from many.
class Exporter {
 public:
  enum class Phase { Steady, Flood, Silent };

  explicit Exporter(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(port));
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Exporter() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  void Set(Phase p) { phase_.store(p); }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void run(std::stop_token st) {
    const auto fields = StandardTemplateFields();
    std::mt19937 rng(7);
    uint32_t seq = 0;
    while (!st.stop_requested()) {
      const Phase p = phase_.load();
      if (p != Phase::Silent) {
        std::vector<Bytes> records;
        const auto now = std::chrono::system_clock::now();
        const int count = p == Phase::Flood ? 40 : 4;
        for (int i = 0; i < count; ++i) {
          ipfix::Flow f;
          f.DstIP = IPv4(kTarget);
          f.SrcIP = p == Phase::Flood ? (IPv4("100.64.0.0") + (rng() & 0xffff)) : (IPv4("198.51.100.1") + i);
          f.SrcPort = static_cast<uint16_t>(1024 + (rng() % 60000));
          f.DstPort = p == Phase::Flood ? 53 : 443;
          f.Protocol = 17;
          f.Packets = p == Phase::Flood ? 5000 : 20 + (rng() % 20);
          f.Octets = f.Packets * (p == Phase::Flood ? 1200 : 600);
          f.IngressIf = 522;
          f.FlowStart = now - 1s;
          f.FlowEnd = now;
          records.push_back(EncodeRecord(fields, f));
        }
        auto msg = IPFIXMessage(524288)
                       .ExportTime(static_cast<uint32_t>(std::chrono::system_clock::to_time_t(now)))
                       .Sequence(seq)
                       .Template(300, fields)
                       .Data(300, records)
                       .Build();
        seq += static_cast<uint32_t>(records.size());
        if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) > 0) {
          sent_.fetch_add(1);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<Phase> phase_{Phase::Steady};
  std::atomic<uint64_t> sent_{0};
  std::jthread thread_;
};

// An operator key stored before the node opens its database, owned by the
// default admin account the node creates at its first start.
inline std::string seedOperatorKey(const std::string& dbPath) {
  storage::Database db(dbPath);
  storage::APIKeyStore keys(db, base::SystemClock::Instance());
  auto gen = web::generateAPIKey();
  models::APIKey k;
  k.ID = web::generateKeyID();
  k.Name = "e2e operator";
  k.KeyHash = web::HashAPIKeyBytes(gen.Raw);
  k.KeyPrefix = web::APIKeyLookupPrefix(gen.Key);
  k.UserID = "admin";
  k.Role = "operator";
  k.CreatedAt = base::SystemClock::Instance().Now();
  keys.Save(k);
  db.Close();
  return gen.Key;
}

// Waits until the node's detection holds a mature baseline (one with
// min_baseline_samples windows), as its REST API reports it: only then is a
// flood scored against the steady traffic before it.
inline bool waitForMatureBaseline(int apiPort, const std::string& key, std::chrono::seconds timeout) {
  http::Client client;
  http::Request req;
  req.Method = "GET";
  req.URL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/detection/status";
  req.Header = {{"Authorization", "Bearer " + key}};
  req.Timeout = 10s;
  return Gobgpd::WaitFor(
      [&] {
        try {
          const auto r = client.Do(req);
          if (r.StatusCode != 200) return false;
          return nlohmann::json::parse(r.Body).value("mature_baselines", int64_t{0}) >= 1;
        } catch (const std::exception&) {
          return false;  // not answering yet
        }
      },
      timeout);
}

struct StoredAttack {
  std::string id, status, mitigationID;
  bool ended = false;
};

inline std::optional<StoredAttack> storedAttack(const std::string& dbPath) {
  try {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db,
                        "SELECT id, status, COALESCE(mitigation_id, ''), ended_at IS NOT NULL FROM attacks "
                        "WHERE target_ip = ? AND direction = 'inbound' ORDER BY detected_at LIMIT 1");
    q.bind(1, kTarget);
    if (!q.executeStep()) return std::nullopt;
    return StoredAttack{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                        q.getColumn(3).getInt() != 0};
  } catch (const std::exception&) {
    return std::nullopt;  // the node may still be creating the file
  }
}

inline bool blackholeAnnounced(const Gobgpd& router) {
  const auto rib = router.Rib("ipv4");
  const std::string prefix = std::string(kTarget) + "/32";
  if (!rib.contains(prefix)) return false;
  for (const auto& path : rib[prefix]) {
    for (const auto& a : path.value("attrs", nlohmann::json::array())) {
      if (a.value("type", 0) != 8) continue;
      for (const auto& c : a.value("communities", nlohmann::json::array())) {
        if (c == kBlackholeCommunity) return true;
      }
    }
  }
  return false;
}

// The detection and IPFIX sections of a node's configuration: with an IPFIX
// port, detection quick to learn and to raise an attack (one-second windows,
// six samples) that mitigates on its own; without one, both off. The
// minimum rate lies between the Exporter's steady traffic (about 2,400 pps)
// and its flood: the steady traffic, which begins only once the node runs
// and so after its prefix is watched for the warm-up, is learned as the
// target's normal rather than judged as a flood to an address that carried
// nothing.
inline void WriteDetectionConfig(std::ostream& cfg, int ipfixPort) {
  if (ipfixPort > 0) {
    cfg << "detection:\n  enabled: true\n  aggregation_window: 1\n  min_baseline_samples: 6\n"
        << "  early_detect_min_samples: 6\n  packet_rate_z: 4\n  min_packet_rate: 5000\n  min_duration: 1\n"
        << "  auto_mitigate: true\n"
        << "ipfix:\n  enabled: true\n  listen_addr: 127.0.0.1:" << ipfixPort << "\n";
  } else {
    cfg << "detection:\n  enabled: false\nipfix:\n  enabled: false\n";
  }
}

// The node's configuration: standalone, Redis off, 1 s windows, BGP to the
// router on loopback, IPFIX on `ipfixPort`.
inline void WriteNodeConfig(const std::string& cfgPath, const std::string& dbPath, int apiPort, int nodeBgpPort,
                            int ipfixPort) {
  std::ofstream cfg(cfgPath);
  cfg << "mode: standalone\n"
      << "edge:\n  name: e2e-edge\n"
      << "database:\n  path: " << dbPath << "\n"
      << "redis:\n  enabled: false\n"
      << "peer:\n  enabled: false\n"
      << "mesh:\n  enabled: false\n"
      << "update:\n  enabled: false\n"
      << "webhooks:\n  enabled: false\n"
      << "api:\n  port: " << apiPort << "\n"
      << "logging:\n  level: info\n  format: json\n"
      << "bgp:\n  enabled: true\n  local_asn: 65000\n"
      // Also the next hop of the blackhole route; gobgpd refuses 127.x.
      << "  router_id: 192.0.2.254\n"
      << "  neighbors: [\"127.0.0.1\"]\n"
      << "  listen_port: " << nodeBgpPort << "\n  hold_time: 9\n"
      << "network:\n  prefixes: [\"203.0.113.0/24\"]\n";
  WriteDetectionConfig(cfg, ipfixPort);
}

// ---- nodes on one encrypted mesh ----------------------------------------------

// Stops every node with SIGTERM and expects each to exit 0.
inline void ExpectCleanStop(const std::vector<std::unique_ptr<ChildProcess>>& nodes) {
  for (auto& n : nodes) {
    n->Signal(SIGTERM);
    auto r = n->Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

inline const std::string kMeshKey = "e2e mesh key, thirty-two bytes!!";

struct MeshNodeSpec {
  std::string mode, name;
  int meshPort = 0;
  std::string seed;  // "127.0.0.1:port" or empty
  int apiPort = 0;
  int bgpPort = 0;     // > 0: BGP to the router
  int ipfixPort = 0;   // > 0: IPFIX and detection
  std::string region;  // left out when empty
};

// A mesh node's configuration: Redis, peer links, updates and webhooks
// off; one protected prefix.
inline void WriteMeshNodeConfig(const std::string& path, const std::string& db, const MeshNodeSpec& s) {
  std::ofstream cfg(path);
  cfg << "mode: " << s.mode << "\n"
      << "edge:\n  name: " << s.name << "\n";
  if (!s.region.empty()) cfg << "  region: " << s.region << "\n";
  cfg << "database:\n  path: " << db << "\n"
      << "redis:\n  enabled: false\n"
      << "peer:\n  enabled: false\n"
      << "update:\n  enabled: false\n"
      << "webhooks:\n  enabled: false\n"
      << "api:\n  port: " << s.apiPort << "\n"
      << "logging:\n  level: info\n  format: json\n"
      << "mesh:\n  enabled: true\n  bind_addr: 127.0.0.1\n  bind_port: " << s.meshPort << "\n"
      << "  encryption_key: \"" << kMeshKey << "\"\n";
  if (!s.seed.empty()) cfg << "  seed_nodes: [\"" << s.seed << "\"]\n";
  cfg << "network:\n  prefixes: [\"203.0.113.0/24\"]\n";
  if (s.bgpPort > 0)
    cfg << "bgp:\n  enabled: true\n  local_asn: 65000\n  router_id: 192.0.2.254\n  neighbors: [\"127.0.0.1\"]\n"
        << "  listen_port: " << s.bgpPort << "\n  hold_time: 9\n";
  WriteDetectionConfig(cfg, s.ipfixPort);
}

inline bool routeFor(const Gobgpd& router, const std::string& ip) { return router.Rib("ipv4").contains(ip + "/32"); }

// Stops every node and gathers its output after `what`: the message of a
// failed check.
inline std::string StopAndCollect(const std::string& what, const std::vector<std::unique_ptr<ChildProcess>>& nodes,
                                  const std::vector<MeshNodeSpec>& specs) {
  std::string out = what;
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->Signal(SIGTERM);
    auto r = nodes[i]->Wait(30s);
    out += "\n--- " + specs[i].name + ":\n" + r.out + r.err;
  }
  return out;
}

}  // namespace torvane::testing
