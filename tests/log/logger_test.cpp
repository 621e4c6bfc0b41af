#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00.5Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600500LL));

struct Captured {
  std::vector<std::string> lines;
  Logger make(const Options& o) {
    return Logger(
        o, [this](std::string_view l) { lines.emplace_back(l); }, [] { return kNow; });
  }
};

void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::string caller(int line) { return "log/logger_test.cpp:" + std::to_string(line); }

TEST(LoggerTest, JSONEncoding) {
  Captured c;
  Logger root = c.make({Level::Info, "json", ""});
  Logger log = root.Component("detection").With({Int("shard", 2)});
  int line = __LINE__ + 1;  // the call on the next line
  log.Info("Attack detected",
           {String("target_ip", "192.0.2.1"), Uint("pps", 18446744073709551615ull), Float("ratio", 0.25),
            Float("whole", 3), Float("huge", 1e20), Float("bad", NAN), Bool("ok", true), Duration("window", 1500ms),
            Any("top", {1, "a"}), Err(std::runtime_error("boom"))});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            "{\"level\":\"info\",\"ts\":1767225600.5,\"caller\":\"" + caller(line) +
                "\",\"msg\":\"Attack detected\",\"component\":\"detection\",\"shard\":2,"
                "\"target_ip\":\"192.0.2.1\",\"pps\":18446744073709551615,\"ratio\":0.25,\"whole\":3,"
                "\"huge\":100000000000000000000,\"bad\":\"NaN\",\"ok\":true,\"window\":1.5,\"top\":[1,\"a\"],"
                "\"error\":\"boom\"}\n");
}

TEST(LoggerTest, ConsoleEncoding) {
  struct Case {
    const char* tz;
    const char* time;
  };
  for (const Case& zone : {Case{"UTC0", "2026-01-01T00:00:00.500Z"}, Case{"CET-1", "2026-01-01T01:00:00.500+0100"},
                           Case{"EST5", "2025-12-31T19:00:00.500-0500"}}) {
    SCOPED_TRACE(zone.tz);
    setZone(zone.tz);
    Captured c;
    Logger log = c.make({Level::Debug, "console", ""}).Component("mesh");
    int line = __LINE__ + 1;  // the call on the next line
    log.Warn("Peer lost", {String("peer", "p1"), Duration("after", 90s), Float("loss", 0.5)});
    int bare = __LINE__ + 1;  // the call on the next line
    c.make({Level::Debug, "console", ""}).Debug("Plain");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0],
              std::string(zone.time) + "\t\x1b[33mWARN\x1b[0m\t" + caller(line) +
                  "\tPeer lost\t{\"component\": \"mesh\", \"peer\": \"p1\", \"after\": \"1m30s\", \"loss\": 0.5}\n");
    EXPECT_EQ(c.lines[1], std::string(zone.time) + "\t\x1b[35mDEBUG\x1b[0m\t" + caller(bare) + "\tPlain\n");
  }
  setZone("UTC0");
}

TEST(LoggerTest, LevelsAndEncodingChoice) {
  struct Case {
    const char* text;
    Level level;
  };
  for (const Case& c :
       {Case{"debug", Level::Debug}, Case{"warn", Level::Warn}, Case{"error", Level::Error}, Case{"info", Level::Info},
        Case{"INFO", Level::Info}, Case{"Debug", Level::Info}, Case{"", Level::Info}, Case{"verbose", Level::Info}}) {
    EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  }

  Captured c;
  Logger log = c.make({Level::Warn, "json", ""});
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_THAT(c.lines[0], ::testing::StartsWith("{\"level\":\"warn\""));
  EXPECT_THAT(c.lines[1], ::testing::StartsWith("{\"level\":\"error\""));

  // Only the exact text "json" selects JSON.
  Captured upper;
  upper.make({Level::Info, "JSON", ""}).Info("x");
  ASSERT_EQ(upper.lines.size(), 1u);
  EXPECT_EQ(upper.lines[0].front(), '2');
}

TEST(LoggerTest, InvalidUTF8IsReplaced) {
  Captured c;
  c.make({Level::Info, "json", ""}).Info("bad \xff text", {String("k", "\xc3(")});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], ::testing::HasSubstr("\"msg\":\"bad \xef\xbf\xbd text\""));
  EXPECT_THAT(c.lines[0], ::testing::HasSubstr("\"k\":\"\xef\xbf\xbd(\""));
}

TEST(LoggerTest, FileOutputIsAppendedAndCreated0644) {
  torvane::testing::TempDir dir;
  std::string path = dir.file("node.log");
  ::umask(022);
  {
    std::ofstream(path) << "earlier\n";
    ::chmod(path.c_str(), 0644);
  }
  Logger(Options{Level::Info, "json", path}).Info("one");
  std::string fresh = dir.file("fresh.log");
  Logger(Options{Level::Info, "json", fresh}).Info("two");

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), ::testing::StartsWith("earlier\n{\"level\":\"info\""));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The console encoding colours level names only on a terminal; a file (or
// a pipe) gets plain text.
TEST(LoggerTest, ConsoleColoursOnlyATerminal) {
  torvane::testing::TempDir dir;
  std::string path = dir.file("console.log");
  Logger(Options{Level::Info, "console", path}).Warn("to a file");
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_THAT(file.str(), ::testing::HasSubstr("\tWARN\t"));
  EXPECT_EQ(file.str().find('\x1b'), std::string::npos) << file.str();

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  Logger(Options{Level::Info, "console", ::ptsname(master)}).Warn("to a terminal");
  std::string seen;
  char buf[512];
  while (seen.find("to a terminal") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  EXPECT_THAT(seen, ::testing::HasSubstr("\x1b[33mWARN\x1b[0m\t"));
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Captured c;
  Logger log = c.make({Level::Error, "json", ""});
  EXPECT_EXIT(log.Fatal("Failed to connect to database", {Err("disk gone")}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace logging
