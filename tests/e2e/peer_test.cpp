// Three node processes on direct peer links, with the test as a fourth
// edge: the links come up and survive a peer's restart, a flood on one node
// is announced to the other two, and a block order from a peer reaches a
// node's mitigation engine.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../support/cmd_process.h"
#include "../support/temp_dir.h"
#include "node_support.h"
#include "peer/manager.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrderTarget = "203.0.113.77";

struct PeerNode {
  std::string name;
  int peerPort = 0;
  int apiPort = 0;
  int ipfixPort = 0;  // > 0: IPFIX and detection
  std::vector<std::string> peers;
};

void writeConfig(const std::string& path, const std::string& db, const PeerNode& n) {
  std::ofstream cfg(path);
  cfg << "mode: standalone\n"
      << "edge:\n  name: " << n.name << "\n  region: eu-test\n"
      << "database:\n  path: " << db << "\n"
      << "redis:\n  enabled: false\n"
      << "mesh:\n  enabled: false\n"
      << "update:\n  enabled: false\n"
      << "webhooks:\n  enabled: false\n"
      << "api:\n  port: " << n.apiPort << "\n"
      << "logging:\n  level: info\n  format: json\n"
      << "peer:\n  enabled: true\n  listen_port: " << n.peerPort << "\n  peers: [";
  for (size_t i = 0; i < n.peers.size(); ++i) cfg << (i ? ", " : "") << "\"" << n.peers[i] << "\"";
  cfg << "]\n"
      << "network:\n  prefixes: [\"203.0.113.0/24\"]\n";
  WriteDetectionConfig(cfg, n.ipfixPort);
}

std::string activeCreator(const std::string& db, const std::string& target) {
  try {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);
    SQLite::Statement q(d, "SELECT created_by FROM mitigations WHERE target_ip = ? AND removed_at IS NULL");
    q.bind(1, target);
    return q.executeStep() ? q.getColumn(0).getString() : "";
  } catch (const std::exception&) {
    return "";
  }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(PeerNodes, LinksSurviveARestartAttacksAreAnnouncedAndPeerBlocksApply) {
  TempDir dir;
  const int testPort = FreeTcpPort();
  std::vector<PeerNode> specs = {{"edge-1", FreeTcpPort(), FreeTcpPort(), FreeUdpPort(), {}},
                                 {"edge-2", FreeTcpPort(), FreeTcpPort(), 0, {}},
                                 {"edge-3", FreeTcpPort(), FreeTcpPort(), 0, {}}};
  std::vector<std::string> nodeAddrs;
  for (auto& s : specs) nodeAddrs.push_back(local(s.peerPort));
  for (auto& s : specs) {
    s.peers = {local(testPort)};
    for (const auto& o : specs)
      if (o.name != s.name) s.peers.push_back(local(o.peerPort));
  }

  // The fourth edge, in this process.
  peer::ManagerOptions mo;
  mo.listenHost = "127.0.0.1";
  mo.conn.maxBackoff = 2000ms;
  peer::Manager tester("test-edge", testPort, nodeAddrs, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(),
                       mo);
  tester.Start();

  std::vector<std::unique_ptr<ChildProcess>> nodes(specs.size());
  auto launch = [&](size_t i) {
    const std::string cfg = dir.file(specs[i].name + ".yaml");
    writeConfig(cfg, dir.file(specs[i].name + ".db"), specs[i]);
    nodes[i] =
        std::make_unique<ChildProcess>(ProcessSpec{TORVANE_BINARY, {"--config", cfg}, dir.path(), {}, std::nullopt});
    return nodes[i]->WaitForOutput("Varnholt Torvane started successfully", 60s);
  };
  // edge-1 is fed the flood; its REST API tells when its baseline is ready.
  const std::string edge1Key = seedOperatorKey(dir.file(specs[0].name + ".db"));
  for (size_t i = 0; i < specs.size(); ++i) ASSERT_TRUE(launch(i)) << specs[i].name;
  auto fail = [&](const std::string& what) {
    std::string out = what;
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->Signal(SIGTERM);
      auto r = nodes[i]->Wait(30s);
      out += "\n--- " + specs[i].name + ":\n" + r.out + r.err;
    }
    return out;
  };

  // Every node accepts links (logged once per host while they keep
  // coming: all come from this host); the test edge's links to the three
  // are up and theirs to it are served. The links between the nodes carry
  // the attack reports below.
  for (size_t i = 0; i < nodes.size(); ++i)
    ASSERT_TRUE(nodes[i]->WaitForCount("Accepted peer connection", 1, 60s)) << fail(specs[i].name + " links");
  ASSERT_TRUE(waitFor([&] { return tester.LinkedAddrs().size() == 3 && tester.InboundCount() == 3; }, 60s))
      << fail("test edge links");

  // A block order from a peer reaches edge-3's mitigation engine.
  peer::Message block;
  block.Type = "block";
  block.TargetIP = kOrderTarget;
  block.Mode = "null-route";
  tester.SendToPeer(local(specs[2].peerPort), block);
  const std::string db3 = dir.file("edge-3.db");
  ASSERT_TRUE(waitFor([&] { return activeCreator(db3, kOrderTarget) == "redis:peer:test-edge"; }, 60s))
      << fail("no peer block on edge-3");

  // edge-2 restarts; the others dial it again.
  nodes[1]->Signal(SIGTERM);
  EXPECT_EQ(nodes[1]->Wait(60s).exitCode, 0);
  ASSERT_TRUE(launch(1)) << "edge-2 again";
  ASSERT_TRUE(nodes[1]->WaitForCount("Accepted peer connection", 1, 60s)) << fail("edge-2 links after restart");
  ASSERT_TRUE(waitFor([&] { return tester.LinkedAddrs().size() == 3; }, 60s)) << fail("test edge link to edge-2");

  // A flood on edge-1 after a steady baseline is announced to both others.
  Exporter exporter(specs[0].ipfixPort);
  ASSERT_TRUE(waitForMatureBaseline(specs[0].apiPort, edge1Key, 60s)) << fail("no baseline on edge-1");
  exporter.Set(Exporter::Phase::Flood);
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE(nodes[i]->WaitForOutput("\"msg\":\"Peer reported attack\"", 90s)) << fail(specs[i].name + " not told");
  }
  exporter.Set(Exporter::Phase::Silent);

  tester.Stop();
  ExpectCleanStop(nodes);
}

}  // namespace
}  // namespace torvane::testing
