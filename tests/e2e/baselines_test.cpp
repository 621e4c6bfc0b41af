// Learned baselines across a restart of a real node process: saved while
// it runs and at its stop, loaded at the next start, old rows dropped.
#include <gtest/gtest.h>

#include <csignal>

#include "../support/cmd_process.h"
#include "../support/temp_dir.h"
#include "node_support.h"
#include "storage/baselines_db.h"
#include "storage/database.h"

namespace torvane::testing {
namespace {

// Read-only, while the node may run.
int64_t storedSamples(const std::string& dbPath, const std::string& ip) {
  try {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT packet_rate_samples FROM baselines WHERE ip = ? AND direction = 0");
    q.bind(1, ip);
    if (q.executeStep()) return q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    // the node may still be creating the file or the table
  }
  return 0;
}

// The log line that holds `msg`, or "".
std::string logLine(const std::string& log, const std::string& msg) {
  const auto at = log.find("\"" + msg + "\"");
  if (at == std::string::npos) return "";
  const auto start = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos : end - start);
}

// After the node has stopped.
std::optional<storage::BaselineRecord> storedBaseline(const std::string& dbPath, const std::string& ip) {
  try {
    storage::Database db(dbPath);
    storage::BaselineDBStore store(db);
    for (auto& r : store.LoadAll()) {
      if (r.IP == ip && r.Direction == 0) return r;
    }
  } catch (const std::exception&) {
    // the node may still be creating the file
  }
  return std::nullopt;
}

TEST(NodeBaselines, SurviveARestartAndOldOnesAreDropped) {
  TempDir dir;
  const int ipfixPort = FreeUdpPort();
  const int apiPort = FreeTcpPort();
  const std::string dbPath = dir.file("torvane.db");
  const std::string cfgPath = dir.file("config.yaml");
  WriteNodeConfig(cfgPath, dbPath, apiPort, FreeTcpPort(), ipfixPort);
  {
    // No router here: BGP off, baselines saved every second.
    std::ifstream in(cfgPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    replace("bgp:\n  enabled: true", "bgp:\n  enabled: false");
    replace("detection:\n  enabled: true\n",
            "detection:\n  enabled: true\n  baseline_persistence: true\n  baseline_save_interval: 1\n"
            "  baseline_max_age_hours: 24\n");
    std::ofstream(cfgPath) << text;
  }
  const ProcessSpec spec{TORVANE_BINARY, {"--config", cfgPath}, dir.path(), {}, std::nullopt};

  auto node = std::make_unique<ChildProcess>(spec);
  std::string firstRun;
  auto fail = [&](const std::string& what) {
    node->Signal(SIGTERM);
    auto r = node->Wait(30s);
    return what + "\n--- first run:\n" + firstRun + "\n--- node stdout:\n" + r.out + "\n--- node stderr:\n" + r.err;
  };
  ASSERT_TRUE(node->WaitForOutput("Varnholt Torvane started successfully", 60s)) << fail("node did not start");
  ASSERT_TRUE(node->WaitForOutput("No persisted baselines found", 60s)) << fail("no load at start");

  int64_t samples = 0;
  {
    Exporter exporter(ipfixPort);
    // The periodic save writes the target's baseline while traffic flows.
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return storedSamples(dbPath, kTarget) >= 6; }, 120s))
        << fail("baseline not saved while running");
  }
  // Traffic has stopped; the stop saves once more.
  node->Signal(SIGTERM);
  auto first = node->Wait(60s);
  firstRun = first.out + first.err;
  ASSERT_EQ(first.exitCode, 0) << firstRun;
  EXPECT_NE(firstRun.find("Performing final baseline save..."), std::string::npos) << firstRun;
  auto saved = storedBaseline(dbPath, kTarget);
  ASSERT_TRUE(saved.has_value());
  samples = saved->PacketRateSamples;
  ASSERT_GE(samples, 6);

  // A row from two days ago, of an address the node has not seen since.
  {
    storage::Database db(dbPath);
    storage::BaselineDBStore store(db);
    storage::BaselineRecord old = *saved;
    old.IP = "203.0.113.99";
    old.UpdatedAt = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) - 48h;
    store.SaveAll({old});
  }

  node = std::make_unique<ChildProcess>(spec);
  ASSERT_TRUE(node->WaitForOutput("Loaded persisted baselines", 60s)) << fail("baselines not loaded");
  ASSERT_TRUE(node->WaitForOutput("Varnholt Torvane started successfully", 60s)) << fail("node did not restart");
  node->Signal(SIGTERM);
  auto second = node->Wait(60s);
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  const std::string log = second.out + second.err;
  EXPECT_NE(logLine(log, "Deleted stale baselines").find("\"count\":1"), std::string::npos) << log;
  const std::string loaded = logLine(log, "Loaded persisted baselines");
  EXPECT_NE(loaded.find("\"loaded\":1"), std::string::npos) << log;
  EXPECT_NE(loaded.find("\"imported\":1"), std::string::npos) << log;

  // No traffic in the second run: what it saved at its stop is what it
  // loaded, sample counts included; the old row is gone.
  auto again = storedBaseline(dbPath, kTarget);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->PacketRateSamples, samples);
  EXPECT_EQ(again->PacketRateMean, saved->PacketRateMean);
  EXPECT_FALSE(storedBaseline(dbPath, "203.0.113.99").has_value());
}

}  // namespace
}  // namespace torvane::testing
