#include "config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "crypto/crypto.h"
#include "seal.h"
#include "../support/temp_dir.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LoaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  LoadOptions opts() {
    LoadOptions o;
    o.searchDirs = {dir.path().string(), (dir.path() / "configs").string()};
    o.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  Config load(const std::string& path = "") { return Load(path, opts()); }

  std::string loadError(const std::string& path = "") {
    try {
      load(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir dir;
  std::map<std::string, std::string> env;
};

TEST_F(LoaderTest, NoFileGivesDefaultsAndIgnoresEnvironment) {
  env["EDGE_REDIS_HOST"] = "elsewhere";
  env["EDGE_MODE"] = "sensor";
  Config cfg = load();
  EXPECT_EQ(cfg, Defaults());
  EXPECT_EQ(cfg.Redis.Host, "localhost");
  EXPECT_EQ(cfg.IPFIX.OurInterfaces, std::vector<uint32_t>{522});
  EXPECT_EQ(cfg.Database.Path, "/var/lib/varnholt-edge/torvane.db");
}

TEST_F(LoaderTest, EnvironmentOverridesOnlyKeysTheFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"variable wins over the file",
       "redis:\n  host: filehost\n",
       {{"EDGE_REDIS_HOST", "envhost"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Host, "envhost"); }},
      {"empty variable counts as unset",
       "redis:\n  host: filehost\n",
       {{"EDGE_REDIS_HOST", ""}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Host, "filehost"); }},
      {"key absent from the file",
       "redis:\n  host: filehost\n",
       {{"EDGE_REDIS_PORT", "7000"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Port, 6379); }},
      {"a null value in the file is still a key",
       "redis:\n  port:\n",
       {{"EDGE_REDIS_PORT", "7000"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Port, 7000); }},
      {"section name alone",
       "redis:\n  host: filehost\n",
       {{"EDGE_REDIS", "x"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Host, "filehost"); }},
      {"top-level keys",
       "setup_complete: false\nmode: standalone\n",
       {{"EDGE_SETUP_COMPLETE", "true"}, {"EDGE_MODE", "sensor"}},
       [](const Config& c) {
         EXPECT_TRUE(c.SetupComplete);
         EXPECT_EQ(c.Mode, "sensor");
       }},
      {"key written in capitals",
       "Redis:\n  Host: filehost\n",
       {{"EDGE_REDIS_HOST", "envhost"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Host, "envhost"); }},
      {"list from comma-separated text",
       "peer:\n  peers: [a]\n",
       {{"EDGE_PEER_PEERS", "p1:9090,p2:9090"}},
       [](const Config& c) {
         EXPECT_EQ(c.Peer.Peers, (std::vector<std::string>{"p1:9090", "p2:9090"}));
       }},
      {"a secret given only in the environment, its key left empty in the file",
       "peer:\n  shared_key:\n",
       {{"EDGE_PEER_SHARED_KEY", "same key on every edge"}},
       [](const Config& c) { EXPECT_EQ(c.Peer.SharedKey, "same key on every edge"); }},
      {"number list from text",
       "ipfix:\n  our_interfaces: [1]\n",
       {{"EDGE_IPFIX_OUR_INTERFACES", "7,9"}},
       [](const Config& c) {
         EXPECT_EQ(c.IPFIX.OurInterfaces, (std::vector<uint32_t>{7, 9}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = c.env;
    std::string path = write("case.yaml", c.file);
    c.check(load(path));
  }
}

TEST_F(LoaderTest, LenientValues) {
  struct Case {
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"redis:\n  port: \"6380\"\n", [](const Config& c) { EXPECT_EQ(c.Redis.Port, 6380); }},
      {"redis:\n  port: 0x10\n", [](const Config& c) { EXPECT_EQ(c.Redis.Port, 16); }},
      {"redis:\n  enabled: \"f\"\n", [](const Config& c) { EXPECT_FALSE(c.Redis.Enabled); }},
      {"redis:\n  enabled: 0\n", [](const Config& c) { EXPECT_FALSE(c.Redis.Enabled); }},
      {"redis:\n  enabled: FALSE\n", [](const Config& c) { EXPECT_FALSE(c.Redis.Enabled); }},
      {"detection:\n  packet_rate_z: 3\n  baseline_alpha: \"0.25\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Detection.PacketRateZ, 3.0);
         EXPECT_EQ(c.Detection.BaselineAlpha, 0.25);
       }},
      {"detection:\n  aggregation_window: 12.9\n",
       [](const Config& c) { EXPECT_EQ(c.Detection.AggregationWindow, 12); }},
      {"ipfix:\n  our_interfaces: []\n",
       [](const Config& c) { EXPECT_EQ(c.IPFIX.OurInterfaces, std::vector<uint32_t>{522}); }},
      {"ipfix:\n  our_interfaces: [7, 9]\n",
       [](const Config& c) {
         EXPECT_EQ(c.IPFIX.OurInterfaces, (std::vector<uint32_t>{7, 9}));
       }},
      {"ipfix:\n  our_interfaces: \"7,9\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.IPFIX.OurInterfaces, (std::vector<uint32_t>{7, 9}));
       }},
      {"ipfix:\n  fallback_template_id: 65535\n  sampling_rate: '1000'\n",
       [](const Config& c) {
         EXPECT_EQ(c.IPFIX.FallbackTemplateID, 65535);
         EXPECT_EQ(c.IPFIX.SamplingRate, 1000u);
       }},
      {"network:\n  prefixes: 10.0.0.0/8,192.0.2.0/24\n",
       [](const Config& c) {
         EXPECT_EQ(c.Network.Prefixes, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
       }},
      {"bgp:\n  neighbors:\n    - 192.0.2.1\n    - 192.0.2.2\n  local_asn: 65000\n",
       [](const Config& c) {
         EXPECT_EQ(c.BGP.Neighbors, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
         EXPECT_EQ(c.BGP.LocalASN, 65000u);
       }},
      {"edge:\n  name: 007\n  region:\n",
       [](const Config& c) {
         EXPECT_EQ(c.Edge.Name, "007");
         EXPECT_EQ(c.Edge.Region, "default");
       }},
      {"unknown_section:\n  x: 1\nredis:\n  unknown_key: 2\n", [](const Config& c) { EXPECT_EQ(c, Defaults()); }},
      {"", [](const Config& c) { EXPECT_EQ(c, Defaults()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    c.check(load(write("lenient.yaml", c.yaml)));
  }
}

TEST_F(LoaderTest, ValuesThatCannotBeConvertedFail) {
  const char* cases[] = {
      "redis:\n  port: abc\n",
      "redis:\n  enabled: maybe\n",
      "redis:\n  host: [a, b]\n",
      "redis: 5\n",
      "ipfix:\n  fallback_template_id: 70000\n",
      "ipfix:\n  our_interfaces: [-1]\n",
      "scrubbing:\n  rate_limit_bps: -5\n",
      "detection:\n  packet_rate_z: high\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(loadError(write("bad.yaml", yaml)), StartsWith("failed to unmarshal config: "));
  }
}

TEST_F(LoaderTest, SearchOrderAndFileErrors) {
  // config.json is tried before config.yaml and is read as YAML.
  write("config.json", "edge:\n  name: from-json\n");
  write("config.yaml", "edge:\n  name: from-yaml\n");
  write("configs/config.yaml", "edge:\n  name: from-configs\n");
  EXPECT_EQ(load().Edge.Name, "from-json");
  fs::remove(dir.path() / "config.json");
  EXPECT_EQ(load().Edge.Name, "from-yaml");
  fs::remove(dir.path() / "config.yaml");
  // A directory of a candidate's name is passed over.
  fs::create_directories(dir.path() / "config.toml");
  EXPECT_EQ(load().Edge.Name, "from-configs");
  fs::remove(dir.path() / "configs" / "config.yaml");
  write("configs/config", "edge:\n  name: plain\n");
  EXPECT_EQ(load().Edge.Name, "plain");

  EXPECT_EQ(loadError(write("node.conf", "edge: {}\n")),
            "failed to read config file: Unsupported Config Type \"conf\"");
  EXPECT_EQ(
      loadError((dir.path() / "missing.yaml").string()),
      "failed to read config file: open " + (dir.path() / "missing.yaml").string() + ": no such file or directory");
  EXPECT_THAT(loadError(write("broken.yaml", "edge: [unclosed\n")), StartsWith("failed to read config file: yaml: "));
  EXPECT_THAT(loadError(write("list.yaml", "- a\n- b\n")), StartsWith("failed to read config file: "));
}

TEST_F(LoaderTest, WhatIsNotARegularFileFailsInsteadOfReadingAsEmpty) {
  // A directory named like a configuration file, and a FIFO (which would
  // block the start for as long as nobody writes to it).
  fs::path asDir = dir.path() / "dir.yaml";
  fs::create_directories(asDir);
  fs::path fifo = dir.path() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {asDir, fifo}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(loadError(p.string()), "failed to read config file: open " + p.string() + ": not a regular file");
  }
  // Found by the search, a FIFO fails the same way.
  fs::rename(fifo, dir.path() / "config.yaml");
  EXPECT_EQ(loadError(),
            "failed to read config file: open " + (dir.path() / "config.yaml").string() + ": not a regular file");
}

TEST_F(LoaderTest, PortsAndTheRedisDatabaseMustBeInRange) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"redis:\n  port: 4294967297\n",
       "'redis.port' value \"4294967297\" is out of range for an integer from 1 to 65535"},
      {"redis:\n  port: 0\n", "'redis.port' value \"0\" is out of range for an integer from 1 to 65535"},
      {"redis:\n  port: 65535\n", nullptr},
      {"redis:\n  db: -1\n", "'redis.db' value \"-1\" is out of range for an integer from 0 to 2147483647"},
      {"redis:\n  db: 15\n", nullptr},
      {"api:\n  port: 65536\n", "'api.port' value \"65536\" is out of range for an integer from 0 to 65535"},
      {"peer:\n  listen_port: -1\n", "'peer.listen_port' value \"-1\" is out of range for an integer from 0 to 65535"},
      {"mesh:\n  bind_port: 70000\n",
       "'mesh.bind_port' value \"70000\" is out of range for an integer from 0 to 65535"},
      {"bgp:\n  listen_port: -1\n", nullptr},
      {"bgp:\n  listen_port: -2\n", "'bgp.listen_port' value \"-2\" is out of range for an integer from -1 to 65535"},
      {"bgp:\n  listen_port: 4294967475\n",
       "'bgp.listen_port' value \"4294967475\" is out of range for an integer from -1 to 65535"},
      {"bgp:\n  hold_time: 100000\n",
       "'bgp.hold_time' value \"100000\" is out of range for an integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string err = loadError(write("ports.yaml", c.yaml));
    if (c.error == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, std::string("failed to unmarshal config: ") + c.error);
    }
  }
  // An environment override is held to the same range.
  env["EDGE_REDIS_PORT"] = "70000";
  EXPECT_THAT(loadError(write("env.yaml", "redis:\n  port: 6380\n")), HasSubstr("'redis.port' value \"70000\""));
}

TEST_F(LoaderTest, ValidationOnceSetupIsComplete) {
  auto addresses = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ",192.0.2." : "192.0.2.") + std::to_string(i);
    return s;
  };
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"setup_complete: false\nedge:\n  name: \"\"\n", ""},
      {"setup_complete: true\nedge:\n  name: e1\n", ""},
      {"setup_complete: true\ndetection:\n  enabled: true\nipfix:\n  enabled: false\nedge:\n  name: \"\"\n",
       "config validation failed: validation errors: detection.enabled requires ipfix.enabled; edge.name is required"},
      {"setup_complete: true\nredis:\n  host: \"\"\nedge:\n  name: e1\n",
       "config validation failed: validation errors: redis.host is required when redis is enabled"},
      {"setup_complete: true\nredis:\n  enabled: false\n  host: \"\"\nedge:\n  name: e1\n", ""},
      // The mode and the list caps hold whether or not the setup is done.
      {"mode: evil\n",
       "config validation failed: validation errors: mode: \"evil\" is none of standalone, sensor, controller"},
      {"mode: controller\n", ""},
      {"bgp:\n  neighbors: \"" + addresses(64) + "\"\n", ""},
      {"bgp:\n  neighbors: \"" + addresses(65) + "\"\n",
       "config validation failed: validation errors: bgp.neighbors: 65 entries, at most 64"},
      // What the self-update restart names and how often it checks.
      {"update:\n  service_name: \"varnholt-edge@a_1.service\"\n", ""},
      {"update:\n  service_name: \"-x; reboot\"\n",
       "config validation failed: validation errors: update.service_name: \"-x; reboot\" is not a service name "
       "(letters, digits and @._:- only, starting with a letter or digit)"},
      {"update:\n  service_name: \"a/../b\"\n",
       "config validation failed: validation errors: update.service_name: \"a/../b\" is not a service name "
       "(letters, digits and @._:- only, starting with a letter or digit)"},
      {"update:\n  check_interval: 1\n", ""},
      {"update:\n  check_interval: 0\n",
       "failed to unmarshal config: 'update.check_interval' value \"0\" is out of range for an integer from 1 to "
       "2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(loadError(write("v.yaml", c.yaml)), c.error);
  }
}

TEST_F(LoaderTest, EncryptedRedisPassword) {
  const crypto::Key& nodeKey = crypto::DefaultKey();
  std::string sealed = testing::SealENC("s3cret", nodeKey);
  Config cfg = load(write("enc.yaml", "redis:\n  password: " + sealed + "\n"));
  EXPECT_EQ(cfg.Redis.Password, "s3cret");
  EXPECT_EQ(cfg.Redis.EncryptedPassword, sealed);

  crypto::Key otherKey = nodeKey;
  otherKey[0] ^= 0xff;
  struct Case {
    std::string password;
    std::string error;  // empty: loads, password kept as written
  };
  const Case cases[] = {
      {"ENC:not base64!", "failed to decrypt passwords: redis password: failed to decode base64: illegal base64 data"},
      {"ENC:" + base::Base64Encode(std::string("short")),
       "failed to decrypt passwords: redis password: ciphertext too short"},
      {testing::SealENC("s3cret", otherKey),
       "failed to decrypt passwords: redis password: failed to decrypt: cipher: message authentication failed"},
      {"enc:abcd", ""},
      {"ENC", ""},
      {"plain-password", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::string path = write("enc.yaml", "redis:\n  password: \"" + c.password + "\"\n");
    EXPECT_EQ(loadError(path), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(load(path).Redis.Password, c.password);
      EXPECT_EQ(load(path).Redis.EncryptedPassword, "");
    }
  }
}

}  // namespace
}  // namespace torvane::config
