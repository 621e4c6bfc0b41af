#include "config/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "base/error.h"
#include "config/loader.h"
#include "config/writer.h"
#include "crypto/crypto.h"
#include "seal.h"
#include "../support/temp_dir.h"

namespace torvane::config {
namespace {

LoadOptions noEnv() {
  LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

TEST(FileMappingTest, FilesThatAreNotAMappingAreRefused) {
  EXPECT_TRUE(ParseConfigMapping("").IsMap());
  EXPECT_TRUE(ParseConfigMapping("# only a comment\n").IsMap());
  for (const char* bad : {"- a\n- b\n", "just text\n", "a: [unclosed\n", "42\n"}) {
    EXPECT_THROW(ParseConfigMapping(bad), base::Error) << bad;
  }
}

TEST(FileMappingTest, ReadConfigTextTellsAMissingFileFromAnUnreadableOne) {
  testing::TempDir tmp;
  EXPECT_FALSE(ReadConfigText(tmp.file("none.yaml")).has_value());
  std::ofstream(tmp.file("c.yaml")) << "a: 1\n";
  EXPECT_EQ(ReadConfigText(tmp.file("c.yaml")), "a: 1\n");
  // A path through a regular file names no file either.
  EXPECT_FALSE(ReadConfigText(tmp.file("c.yaml") + "/inner.yaml").has_value());
  EXPECT_THROW(ReadConfigText(tmp.path().string()), base::Error);  // a directory
  if (::geteuid() != 0) {
    ::chmod(tmp.file("c.yaml").c_str(), 0);
    EXPECT_THROW(ReadConfigText(tmp.file("c.yaml")), base::Error);
  }
}

// Only the named settings change; they land where the loader will read
// them (the last of keys that differ in case), as the kind the loader
// expects, and texts stay texts.
TEST(FileMappingTest, NamedKeysAreSetWhereTheLoaderReadsThem) {
  testing::TempDir tmp;
  YAML::Node doc = ParseConfigMapping(
      "Edge:\n  Name: first\n  region: kept\n"
      "edge:\n  name: second\n"
      "redis: plain-text\n"
      "detection:\n  baseline_alpha: \"0.2\"\n"
      "custom:\n  list: [1, 2]\n");
  Config cfg = Defaults();
  cfg.Edge.Name = "null";
  cfg.Redis.Host = "123";
  cfg.Redis.Port = 6390;
  cfg.BGP.Neighbors = {"192.0.2.1", "true"};
  cfg.Detection.PacketRateZ = 6.5;
  FileKeys keys;
  keys.Set("edge", "name");
  keys.Set("redis", "host");
  keys.Set("redis", "port");
  keys.Set("bgp", "neighbors");
  keys.Set("detection", "packet_rate_z");
  EXPECT_TRUE(keys.Has("redis", "port"));
  EXPECT_FALSE(keys.Has("redis", "db"));
  EXPECT_THROW(keys.Set("redis", "bogus"), base::Error);
  keys.ApplyTo(doc, cfg);

  const std::string text = DumpConfigMapping(doc);
  EXPECT_NE(text.find("baseline_alpha: \"0.2\""), std::string::npos) << text;  // the file's own quoting
  EXPECT_NE(text.find("name: \"null\""), std::string::npos) << text;
  EXPECT_NE(text.find("host: \"123\""), std::string::npos) << text;
  EXPECT_NE(text.find("port: 6390"), std::string::npos) << text;
  EXPECT_NE(text.find("list: [1, 2]"), std::string::npos) << text;

  std::ofstream(tmp.file("c.yaml")) << text;
  Config back = Load(tmp.file("c.yaml"), noEnv());
  EXPECT_EQ(back.Edge.Name, "null");
  EXPECT_EQ(back.Edge.Region, "kept");
  EXPECT_EQ(back.Redis.Host, "123");
  EXPECT_EQ(back.Redis.Port, 6390);
  EXPECT_EQ(back.BGP.Neighbors, (std::vector<std::string>{"192.0.2.1", "true"}));
  EXPECT_EQ(back.Detection.PacketRateZ, 6.5);
  EXPECT_EQ(back.Detection.BaselineAlpha, 0.2);
}

TEST(FileMappingTest, AnUnchangedEncryptedPasswordKeepsItsForm) {
  const std::string sealed = testing::SealENC("pw1", crypto::DefaultKey());
  Config cfg = Defaults();
  cfg.Redis.Password = "pw1";
  cfg.Redis.EncryptedPassword = sealed;
  FileKeys keys;
  keys.Set("redis", "password");
  YAML::Node doc(YAML::NodeType::Map);
  keys.ApplyTo(doc, cfg);
  EXPECT_EQ(doc["redis"]["password"].as<std::string>(), sealed);

  cfg.Redis.Password = "pw2";
  keys.ApplyTo(doc, cfg);
  EXPECT_EQ(doc["redis"]["password"].as<std::string>(), "pw2");
}

// A save rewrites the lines of the settings it moves and no other: each
// case edits a file's text and gives the text expected, or none where the
// layout is left to the whole mapping's dump. Every edited text reads back
// as the mapping would.
TEST(FileMappingTest, AnEditChangesOnlyTheLinesOfTheMovedSettings) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&, FileKeys&)> change;
    std::optional<std::string> want;
  };
  auto apiPort = [](Config& c, FileKeys& k) {
    c.API.Port = 8081;
    k.Set("api", "port");
  };
  auto region = [](Config& c, FileKeys& k) {
    c.Edge.Region = "eu-west";
    k.Set("edge", "region");
  };
  const std::string commented =
      "# Varnholt Torvane edge node\n"
      "\n"
      "edge:\n"
      "  name: ams1   # shown on the dashboard\n"
      "\n"
      "  # the operator's region code\n"
      "api:\n"
      "  port: 8080  # the console and the REST API\n"
      "# end of file\n";
  const std::vector<Case> cases = {
      {"a value with a comment on its line", commented, apiPort,
       "# Varnholt Torvane edge node\n\nedge:\n  name: ams1   # shown on the dashboard\n\n"
       "  # the operator's region code\napi:\n  port: 8081  # the console and the REST API\n# end of file\n"},
      {"a key the section lacks goes after its last key", commented, region,
       "# Varnholt Torvane edge node\n\nedge:\n  name: ams1   # shown on the dashboard\n  region: \"eu-west\"\n\n"
       "  # the operator's region code\napi:\n  port: 8080  # the console and the REST API\n# end of file\n"},
      {"a section the file lacks goes at its end", "api:\n  port: 8080\n# end\n",
       [](Config& c, FileKeys& k) {
         c.Mode = "sensor";
         k.Set("", "mode");
         c.Edge.Region = "eu-west";
         c.Edge.Datacenter = "dc 2";
         k.Set("edge", "region");
         k.Set("edge", "datacenter");
       },
       "api:\n  port: 8080\n# end\nmode: \"sensor\"\nedge:\n  region: \"eu-west\"\n  datacenter: \"dc 2\"\n"},
      {"a block list, comments inside it and all",
       "bgp:\n  neighbors:   # the routers\n    - 10.0.0.1\n"
       "    # the backup\n    - 10.0.0.2\n\n  # seconds\n  hold_time: 90\n",
       [](Config& c, FileKeys& k) {
         c.BGP.Neighbors = {"192.0.2.1"};
         k.Set("bgp", "neighbors");
       },
       "bgp:\n  neighbors: [\"192.0.2.1\"]   # the routers\n\n  # seconds\n  hold_time: 90\n"},
      {"a list at its key's own indent, emptied", "peer:\n  peers:\n  - a:1\n  - b:2\n  enabled: true\n",
       [](Config& c, FileKeys& k) {
         c.Peer.Peers = {};
         k.Set("peer", "peers");
       },
       "peer:\n  peers: []\n  enabled: true\n"},
      {"four blanks of indent and CRLF line ends", "edge:\r\n    name: ams1\r\napi:\r\n    port: 8080\r\n",
       [&](Config& c, FileKeys& k) {
         apiPort(c, k);
         region(c, k);
       },
       "edge:\r\n    name: ams1\r\n    region: \"eu-west\"\r\napi:\r\n    port: 8081\r\n"},
      {"the last of two sections that differ in case", "Edge:\n  Region: old\nedge:\n  REGION: older # kept\n", region,
       "Edge:\n  Region: old\nedge:\n  REGION: \"eu-west\" # kept\n"},
      {"a section in flow style", "edge: {name: ams1}\n", region, std::nullopt},
      {"a section that is a text", "edge: ams1\napi:\n  port: 8080\n", region, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node doc = ParseConfigMapping(c.text);
    Config cfg = Defaults();
    FileKeys keys;
    c.change(cfg, keys);
    keys.ApplyTo(doc, cfg);
    auto edited = keys.EditText(c.text, cfg, doc);
    EXPECT_EQ(edited, c.want);
    if (edited) {
      EXPECT_EQ(MarshalYAML(LoadText(*edited, noEnv())), MarshalYAML(LoadText(DumpConfigMapping(doc), noEnv())))
          << "the edited text reads back otherwise than the mapping";
    }
  }
}

}  // namespace
}  // namespace torvane::config
