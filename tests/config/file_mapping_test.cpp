#include "config/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "config/loader.h"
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

}  // namespace
}  // namespace torvane::config
