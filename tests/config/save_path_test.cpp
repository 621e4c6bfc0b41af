#include "config/save_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "config/loader.h"
#include "config/restart.h"
#include "config/store.h"
#include "../support/temp_dir.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LoadOptions noEnv() {
  LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  int count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : all) n += l.find(needle) != std::string::npos;
    return n;
  }
};

logging::Logger loggerInto(Lines& lines) {
  logging::Options o;
  o.level = logging::Level::Debug;
  return logging::Logger(o, [&lines](std::string_view l) {
    std::lock_guard lock(lines.mu);
    lines.all.emplace_back(l);
  });
}

SavePath::Change region(std::string value) {
  return [value](Config& next, FileKeys& keys) {
    next.Edge.Region = value;
    keys.Set("edge", "region");
  };
}

TEST(SavePathTest, ASaveSetsItsKeysInTheFileAndPublishes) {
  testing::TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  std::ofstream(path) << "# hand-written\nedge:\n  name: ams1\n\n# kept too\ncustom:\n  kept: true\n";
  Store store;
  SavePath file(
      path, [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop());
  EXPECT_TRUE(file.HasPath());

  file.Save(region("eu-west"));
  EXPECT_EQ(store.Current()->Edge.Region, "eu-west");
  // The file's own lines stay, comments and blank lines too.
  EXPECT_EQ(slurp(path),
            "# hand-written\nedge:\n  name: ams1\n  region: \"eu-west\"\n\n# kept too\ncustom:\n  kept: true\n");
  Config back = Load(path, noEnv());
  EXPECT_EQ(back.Edge.Name, "ams1");
  EXPECT_EQ(back.Edge.Region, "eu-west");

  // The file the node ran on is gone: no save makes it anew from its own
  // keys alone, whatever the writer asks, and the refusal names the file.
  fs::remove(path);
  for (auto missing : {SavePath::Missing::Refuse, SavePath::Missing::StartEmpty}) {
    try {
      file.Save(region("refused"), missing);
      ADD_FAILURE() << "saved without the file";
    } catch (const SaveError& e) {
      EXPECT_EQ(e.stage(), SaveError::Stage::Missing);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(store.Current()->Edge.Region, "eu-west") << "a refused save published";

  // A first run, with no file yet: the save creates it from the writer's
  // keys, unless the writer asks for the file to exist.
  const std::string fresh = tmp.file("fresh.yaml");
  SavePath first(
      fresh, [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop());
  EXPECT_THROW(first.Save(region("refused"), SavePath::Missing::Refuse), SaveError);
  EXPECT_FALSE(fs::exists(fresh));
  first.Save(region("fresh"));
  EXPECT_EQ(Load(fresh, noEnv()).Edge.Region, "fresh");
  fs::remove(fresh);
  EXPECT_THROW(first.Save(region("again")), SaveError) << "a file the save wrote is gone";
}

// A save writes the settings it moves and nothing else: a setting it names
// but leaves as it is keeps what the file has (its own value, or no key),
// and a save that moves nothing leaves the file byte for byte. A key the
// file never held stays out of it, so an EDGE_ variable the loader did not
// apply (it applies one only to a key the file holds) stays without effect
// at the next start.
TEST(SavePathTest, ASaveWritesOnlyTheSettingsItMoves) {
  constexpr char kFile[] =
      "# hand-written\nedge:\n  name: ams1\n  latitude: 52.520008\n"
      "detection:\n  packet_rate_z: 3.25\n  fast_detect_multiplier: 2.75\n";
  LoadOptions env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "EDGE_EDGE_REGION") return "env-region";
    if (name == "EDGE_EDGE_NAME") return "env-name";
    return std::nullopt;
  };
  struct Case {
    const char* name;
    SavePath::Change change;
    bool fileUnchanged;
  } cases[] = {
      {"every key named, nothing moved", [](Config&, FileKeys& keys) { keys.SetAll(); }, true},
      {"moved and put back",
       [](Config& next, FileKeys& keys) {
         next.Detection.PacketRateZ = 9;
         next.Detection.PacketRateZ = 3.25;
         keys.Set("detection", "packet_rate_z");
       },
       true},
      {"every key named, datacenter moved",
       [](Config& next, FileKeys& keys) {
         next.Edge.Datacenter = "dc2";
         keys.SetAll();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string path = tmp.file("config.yaml");
    std::ofstream(path) << kFile;
    Store store(Load(path, env));
    ASSERT_EQ(store.Current()->Edge.Name, "env-name");
    ASSERT_NE(store.Current()->Edge.Region, "env-region");
    SavePath file(
        path, [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop(), {}, RealWriteSeams(), env);
    file.Save(c.change);

    const std::string text = slurp(path);
    if (c.fileUnchanged) {
      EXPECT_EQ(text, kFile);
      continue;
    }
    EXPECT_EQ(text.find("region"), std::string::npos) << text;
    EXPECT_EQ(text.find("redis"), std::string::npos) << text;
    EXPECT_EQ(text.find("env-name"), std::string::npos) << text;
    const Config back = Load(path, env);
    EXPECT_EQ(back.Edge.Datacenter, "dc2");
    EXPECT_EQ(back.Edge.Region, store.Current()->Edge.Region);
    EXPECT_EQ(back.Edge.Name, "env-name");
    EXPECT_EQ(Load(path, noEnv()).Edge.Name, "ams1");
    EXPECT_EQ(back.Edge.Latitude, 52.520008);
    EXPECT_EQ(back.Detection.PacketRateZ, 3.25);
    EXPECT_EQ(back.Detection.FastDetectMultiplier, 2.75);
  }
}

// Whatever stops a save, neither the record in force nor the file change.
TEST(SavePathTest, ARefusalPublishesNothingAndLeavesTheFile) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string file;  // the file's text before the save
    SavePath::Change change;
    SaveError::Stage stage;
    std::string text;  // part of the error's text
  } cases[] = {
      {"a rule of the record", "edge:\n  name: ams1\n",
       [](Config& next, FileKeys& keys) {
         next.Network.Prefixes = {"192.0.2.0/24", "198.51.100.0/33"};
         keys.Set("network", "prefixes");
       },
       SaveError::Stage::Invalid, "network.prefixes: 198.51.100.0/33: Invalid CIDR format"},
      {"a listener moved to port 0", "edge:\n  name: ams1\n",
       [](Config& next, FileKeys& keys) {
         next.API.Port = 0;
         keys.Set("api", "port");
       },
       SaveError::Stage::Invalid, "api.port: 0 is not within 1 to 65535"},
      // The save's own keys pass, but the file holds one the next start
      // would refuse.
      {"a key the save left in the file", "redis:\n  port: 0\n", region("eu-west"), SaveError::Stage::Invalid,
       "failed to unmarshal config: "},
      {"a file that is not a mapping", "- a\n- b\n", region("eu-west"), SaveError::Stage::Read,
       "failed to read config file: the configuration file does not hold a mapping of keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("config.yaml");
    std::ofstream(path) << c.file;
    Store store;
    int published = 0;
    auto sub = store.Subscribe([&](const Config&, const Snapshot&) { ++published; });
    SavePath file(
        path, [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop());
    try {
      file.Save(c.change);
      ADD_FAILURE() << "saved";
    } catch (const SaveError& e) {
      EXPECT_EQ(e.stage(), c.stage);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      if (c.stage == SaveError::Stage::Invalid) {
        EXPECT_FALSE(e.Problems().empty());
      }
    }
    EXPECT_EQ(published, 0);
    EXPECT_EQ(slurp(path), c.file);
  }

  // Without a path nothing runs at all; a writer's own refusal leaves as
  // it was thrown.
  Store store;
  SavePath none(
      "", [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop());
  EXPECT_FALSE(none.HasPath());
  bool ran = false;
  try {
    none.Save([&](Config&, FileKeys&) { ran = true; });
    ADD_FAILURE() << "saved";
  } catch (const SaveError& e) {
    EXPECT_EQ(e.stage(), SaveError::Stage::NoPath);
    EXPECT_STREQ(e.what(), "no config file path configured");
  }
  EXPECT_FALSE(ran);
  const std::string path = tmp.file("own.yaml");
  SavePath file(
      path, [&](const auto& edit) { store.Update(edit); }, logging::Logger::Nop());
  EXPECT_THROW(file.Save([](Config&, FileKeys&) { throw std::runtime_error("writer says no"); }), std::runtime_error);
  EXPECT_FALSE(fs::exists(path));
}

// After a read-only file system sent one save to the fallback directory,
// every later save reads and writes the fallback file.
TEST(SavePathTest, TheFallbackPathServesEveryLaterSave) {
  testing::TempDir tmp;
  const std::string primary = tmp.file("etc/config.yaml");
  fs::create_directories(tmp.file("etc"));
  std::ofstream(primary) << "edge:\n  name: ams1\n";
  WriteSeams seams = RealWriteSeams();
  seams.fallbackDir = tmp.file("state");
  auto real = seams.writeFile;
  std::atomic<int> primaryWrites{0};
  seams.writeFile = [&, real](const std::string& p, std::string_view data, uint32_t perm) {
    if (p == primary) {
      ++primaryWrites;
      throw base::Error::FromErrno("open " + p, EROFS);
    }
    real(p, data, perm);
  };
  Lines lines;
  Store store;
  SavePath file(
      primary, [&](const auto& edit) { store.Update(edit); }, loggerInto(lines), {}, seams);

  file.Save(region("first"));
  const std::string fallback = tmp.file("state/config.yaml");
  EXPECT_EQ(file.Path(), fallback);
  file.Save([](Config& next, FileKeys& keys) {
    next.Edge.Datacenter = "dc9";
    keys.Set("edge", "datacenter");
  });
  EXPECT_EQ(primaryWrites.load(), 1);
  EXPECT_EQ(slurp(primary), "edge:\n  name: ams1\n");
  Config back = Load(fallback, noEnv());
  EXPECT_EQ(back.Edge.Name, "ams1");
  EXPECT_EQ(back.Edge.Region, "first");
  EXPECT_EQ(back.Edge.Datacenter, "dc9");
  EXPECT_EQ(lines.count("Config written to fallback path (primary filesystem is read-only)"), 1);
}

TEST(RestartSettingsTest, NamesTheChangedSettingsThatTheRunningNodeReadsOnlyAtStart) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> restart;
  } cases[] = {
      {"listeners",
       [](Config& c) { c.API.Port = 8081, c.IPFIX.ListenAddr = ":2067", c.Peer.ListenPort = 9091; },
       {"peer.listen_port", "api.port", "ipfix.listen_addr"}},
      {"files and servers",
       [](Config& c) { c.Database.Path = "/x.db", c.Redis.Host = "redis2", c.Redis.Port = 6380; },
       {"redis.host", "redis.port", "database.path"}},
      {"components switched",
       [](Config& c) { c.BGP.Enabled = true, c.Webhooks.Enabled = true, c.Mode = "sensor"; },
       {"mode", "webhooks.enabled", "bgp.enabled"}},
      {"built from at start",
       [](Config& c) { c.Redis.Password = "x", c.BGP.Neighbors = {"127.0.0.2"}; },
       {"redis.password", "bgp.neighbors"}},
      {"the edge's name", [](Config& c) { c.Edge.Name = "edge-ams2"; }, {"edge.name"}},
      {"read while running",
       [](Config& c) {
         c.Detection.PacketRateZ = 9, c.Detection.AutoMitigate = !c.Detection.AutoMitigate;
         c.Webhooks.MaxRetries = 7, c.IPFIX.SamplingRate = 100, c.Scrubbing.RateLimitBps = 1000;
         c.IPHistory.TopNPerMinute = 20, c.SetupComplete = !c.SetupComplete, c.Edge.Latitude = 52.1;
       },
       {}},
  };
  for (const auto& c : cases) {
    Config before = Defaults();
    Config after = before;
    c.change(after);
    EXPECT_EQ(RestartSettings(before, after), c.restart) << c.name;
    EXPECT_TRUE(RestartSettings(after, after).empty()) << c.name;
  }
}

// The pending settings are those the saved record holds differently from
// the one the process started with: a save that puts a setting back clears
// it again, and an immediate setting never shows.
TEST(SavePathTest, PendingRestartComparesWithTheRecordTheProcessStartedWith) {
  testing::TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  std::ofstream(path) << "edge:\n  name: ams1\n";
  Store store;
  Lines lines;
  SavePath file(
      path, [&](const auto& edit) { store.Update(edit); }, loggerInto(lines));
  auto set = [](std::function<void(Config&)> f, std::string section, std::string key) {
    return [=](Config& next, FileKeys& keys) {
      f(next);
      keys.Set(section, key);
    };
  };
  const bool bgpAtStart = store.Current()->BGP.Enabled;
  EXPECT_TRUE(file.PendingRestart().empty());

  EXPECT_EQ(file.Save(set([&](Config& c) { c.BGP.Enabled = !bgpAtStart; }, "bgp", "enabled")),
            std::vector<std::string>{"bgp.enabled"});
  EXPECT_EQ(file.PendingRestart(), std::vector<std::string>{"bgp.enabled"});
  EXPECT_EQ(lines.count("\"settings\":\"bgp.enabled\""), 1);

  // A later save of an immediate setting needs no restart of its own; the
  // earlier one still waits.
  EXPECT_TRUE(file.Save(set([](Config& c) { c.Detection.PacketRateZ = 7; }, "detection", "packet_rate_z")).empty());
  EXPECT_EQ(file.PendingRestart(), std::vector<std::string>{"bgp.enabled"});

  // Put back to what the process runs on: nothing waits any more.
  EXPECT_TRUE(file.Save(set([&](Config& c) { c.BGP.Enabled = bgpAtStart; }, "bgp", "enabled")).empty());
  EXPECT_TRUE(file.PendingRestart().empty());
}

}  // namespace
}  // namespace torvane::config
