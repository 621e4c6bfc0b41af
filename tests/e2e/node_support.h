// What the whole-node tests share: an IPFIX exporter thread, the node's
// configuration, and readers of the stored attack and gobgpd's table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/gobgpd.h"
#include "../support/ipfix_builder.h"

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
      << "network:\n  prefixes: [\"203.0.113.0/24\"]\n"
      << "detection:\n  enabled: true\n  aggregation_window: 1\n  min_baseline_samples: 6\n"
      << "  early_detect_min_samples: 6\n  packet_rate_z: 4\n  min_packet_rate: 100\n  min_duration: 1\n"
      << "  auto_mitigate: true\n"
      << "ipfix:\n  enabled: true\n  listen_addr: 127.0.0.1:" << ipfixPort << "\n";
}

}  // namespace torvane::testing
