#include "config/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "config/loader.h"
#include "crypto/crypto.h"
#include "seal.h"
#include "../support/temp_dir.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

LoadOptions noEnv() {
  LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

Config changedConfig() {
  Config c;
  c.SetupComplete = true;
  c.Mode = "sensor";
  c.Edge.Name = "true";  // texts that read like other types stay texts
  c.Edge.Region = "null";
  c.Edge.Latitude = 52.5;
  c.Edge.Longitude = -0.125;
  c.Edge.PublicAddr = "203.0.113.7:9090";
  c.Redis.Host = "redis.internal";
  c.Redis.Port = 6380;
  c.Redis.KeyPrefix = "";
  c.Peer.Peers = {"a:1", "b, c"};
  c.Mesh.EncryptionKey = "key with \"quotes\" and: colon";
  c.IPFIX.OurInterfaces = {};
  c.IPFIX.FallbackTemplateID = 65535;
  c.IPFIX.FallbackDomainID = 4294967295u;
  c.Detection.MinPacketRate = 18446744073709551615ull;
  c.Detection.BaselineAlpha = 0.1;
  c.Network.Prefixes = {"10.0.0.0/8", "2001:db8::/32"};
  c.BGP.ListenPort = -1;
  c.BGP.Neighbors = {"192.0.2.1"};
  c.Signatures.AIModel = "m\u00e9";
  return c;
}

TEST(WriterTest, DocumentReadsBackAsTheSameRecord) {
  testing::TempDir dir;
  for (const Config& cfg : {Defaults(), changedConfig()}) {
    std::string path = dir.file("config.yaml");
    std::ofstream(path) << MarshalYAML(cfg);
    Config back = Load(path, noEnv());
    Config want = cfg;
    // An empty list in the file leaves the default in place.
    if (want.IPFIX.OurInterfaces.empty()) want.IPFIX.OurInterfaces = {522};
    EXPECT_EQ(back, want) << MarshalYAML(cfg);
  }
  std::string doc = MarshalYAML(Defaults());
  for (const char* key : {"setup_complete:",
                          "mode:",
                          "edge:",
                          "redis:",
                          "peer:",
                          "mesh:",
                          "api:",
                          "database:",
                          "logging:",
                          "update:",
                          "ipfix:",
                          "detection:",
                          "webhooks:",
                          "ip_history:",
                          "network:",
                          "bgp:",
                          "scrubbing:",
                          "signatures:",
                          "retention_1m_hours:",
                          "fast_detect_absolute_pps:"}) {
    EXPECT_THAT(doc, HasSubstr(key));
  }
}

TEST(WriterTest, EncryptedPasswordIsKeptWhileUnchanged) {
  testing::TempDir dir;
  std::string sealed = testing::SealENC("pw1", crypto::DefaultKey());
  std::string path = dir.file("config.yaml");
  std::ofstream(path) << "redis:\n  password: " << sealed << "\n";
  Config cfg = Load(path, noEnv());
  ASSERT_EQ(cfg.Redis.Password, "pw1");

  std::string doc = MarshalYAML(cfg);
  EXPECT_THAT(doc, HasSubstr(sealed));
  EXPECT_THAT(doc, ::testing::Not(HasSubstr("pw1")));

  cfg.Redis.Password = "pw2";  // changed by an operator: written as given
  doc = MarshalYAML(cfg);
  EXPECT_THAT(doc, HasSubstr("\"pw2\""));
  EXPECT_THAT(doc, ::testing::Not(HasSubstr(sealed)));
}

TEST(WriterTest, SavePathRules) {
  testing::TempDir dir;
  ::umask(022);

  try {
    WriteConfigFile("", "x", kConfigFilePerm);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no config file path configured");
  }

  std::string fresh = dir.file("new.yaml");
  EXPECT_EQ(WriteConfigFile(fresh, "a: 1\n", kConfigFilePerm), fresh);
  EXPECT_EQ(slurp(fresh), "a: 1\n");
  EXPECT_EQ(modeOf(fresh), 0640u);  // 0660 less the creation mask

  ::chmod(fresh.c_str(), 0600);
  EXPECT_EQ(WriteConfigFile(fresh, "a: 2\n", kConfigFilePerm), fresh);
  EXPECT_EQ(slurp(fresh), "a: 2\n");
  EXPECT_EQ(modeOf(fresh), 0600u);  // an existing file keeps its permissions
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing directory is the system's error; no fallback is tried.
  WriteSeams seams = RealWriteSeams();
  seams.fallbackDir = dir.file("fallback");
  std::string noDir = dir.file("nodir/config.yaml");
  try {
    WriteConfigFile(noDir, "x", kConfigFilePerm, seams);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("no such file or directory"));
    EXPECT_FALSE(isReadOnlyErr(e));
  }
  EXPECT_FALSE(fs::exists(seams.fallbackDir));
}

TEST(WriterTest, ReadOnlyFileSystemFallsBack) {
  testing::TempDir dir;
  const std::string primary = "/etc/varnholt-edge/config.yml";
  auto readOnlyPrimary = [&](WriteSeams& s) {
    s.fallbackDir = dir.file("state/varnholt-edge");
    auto real = s.writeFile;
    s.writeFile = [real, primary](const std::string& path, std::string_view data, uint32_t perm) {
      if (path == primary) throw base::Error::FromErrno("open " + path, EROFS);
      real(path, data, perm);
    };
  };

  WriteSeams seams = RealWriteSeams();
  readOnlyPrimary(seams);
  std::string written = WriteConfigFile(primary, "doc\n", kConfigFilePerm, seams);
  EXPECT_EQ(written, dir.file("state/varnholt-edge/config.yml"));
  EXPECT_EQ(slurp(written), "doc\n");
  EXPECT_EQ(modeOf(dir.file("state/varnholt-edge")) & 0750, 0750u);

  struct Case {
    const char* name;
    std::function<void(WriteSeams&)> breakIt;
    std::string error;
  };
  const Case cases[] = {
      {"fallback directory cannot be created",
       [](WriteSeams& s) {
         s.mkdirAll = [](const std::string& d, uint32_t) { throw base::Error::FromErrno("mkdir " + d, EACCES); };
       },
       "primary path read-only and fallback dir creation failed: mkdir " + dir.file("state/varnholt-edge") +
           ": permission denied (original: open " + primary + ": read-only file system)"},
      {"fallback write fails",
       [primary](WriteSeams& s) {
         s.writeFile = [primary](const std::string& path, std::string_view, uint32_t) {
           throw base::Error::FromErrno("open " + path, path == primary ? EROFS : ENOSPC);
         };
       },
       "primary path read-only and fallback write failed: open " + dir.file("state/varnholt-edge/config.yml") +
           ": no space left on device (original: open " + primary + ": read-only file system)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSeams s = RealWriteSeams();
    readOnlyPrimary(s);
    c.breakIt(s);
    try {
      WriteConfigFile(primary, "doc\n", kConfigFilePerm, s);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(WriterTest, ReadOnlyErrorDetection) {
  EXPECT_TRUE(isReadOnlyErr(base::Error::FromErrno("open /x", EROFS)));
  EXPECT_TRUE(isReadOnlyErr(base::Error::Wrap("save", base::Error::FromErrno("open /x", EROFS))));
  EXPECT_FALSE(isReadOnlyErr(base::Error::FromErrno("open /x", EACCES)));
  EXPECT_FALSE(isReadOnlyErr(std::runtime_error("read-only file system")));
}

TEST(WriterTest, ConcurrentSavesNeverMixDocuments) {
  testing::TempDir dir;
  std::string path = dir.file("config.yaml");
  std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 40; ++i) WriteConfigFile(path, a, kConfigFilePerm);
  });
  std::thread tb([&] {
    for (int i = 0; i < 40; ++i) WriteConfigFile(path, b, kConfigFilePerm);
  });
  for (int i = 0; i < 40; ++i) {
    std::string now = slurp(path);
    if (!now.empty()) {
      EXPECT_TRUE(now == a || now == b);
    }
  }
  ta.join();
  tb.join();
  std::string last = slurp(path);
  EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace torvane::config
