#include "cmd/torvane/entry.h"

#include <gtest/gtest.h>

namespace torvane::cmd {
namespace {

TEST(EntryTest, FlagParsing) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    Flags want;
    std::string error;
  };
  const Case cases[] = {
      {{}, ParseStatus::Ok, {}, ""},
      {{"-config", "a.yaml"}, ParseStatus::Ok, {"a.yaml", false, false, ""}, ""},
      {{"--config=a.yaml"}, ParseStatus::Ok, {"a.yaml", false, false, ""}, ""},
      {{"-config="}, ParseStatus::Ok, {"", false, false, ""}, ""},
      {{"-mode", "sensor", "--version"}, ParseStatus::Ok, {"", true, false, "sensor"}, ""},
      {{"-version=false", "-dry-run"}, ParseStatus::Ok, {"", false, true, ""}, ""},
      {{"-version=T"}, ParseStatus::Ok, {"", true, false, ""}, ""},
      // A text flag takes the next argument whatever it looks like.
      {{"-config", "-version"}, ParseStatus::Ok, {"-version", false, false, ""}, ""},
      // Parsing stops at the first non-flag and at "--".
      {{"run", "-version"}, ParseStatus::Ok, {}, ""},
      {{"-dry-run", "--", "-version"}, ParseStatus::Ok, {"", false, true, ""}, ""},
      {{"-", "-version"}, ParseStatus::Ok, {}, ""},
      {{"-h"}, ParseStatus::Help, {}, ""},
      {{"--help"}, ParseStatus::Help, {}, ""},
      {{"-bogus"}, ParseStatus::Error, {}, "flag provided but not defined: -bogus"},
      {{"-config"}, ParseStatus::Error, {}, "flag needs an argument: -config"},
      {{"-version=maybe"}, ParseStatus::Error, {}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config=x"}, ParseStatus::Error, {}, "bad flag syntax: ---config=x"},
      {{"-=x"}, ParseStatus::Error, {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Flags f;
    ParseResult r = ParseFlags(c.args, f);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    if (c.status == ParseStatus::Ok) {
      EXPECT_EQ(f.config, c.want.config);
      EXPECT_EQ(f.version, c.want.version);
      EXPECT_EQ(f.dryRun, c.want.dryRun);
      EXPECT_EQ(f.mode, c.want.mode);
    }
  }
}

TEST(EntryTest, UsageListsEveryFlag) {
  EXPECT_EQ(Usage("torvane"),
            "Usage of torvane:\n"
            "  -config string\n    \tPath to config file\n"
            "  -dry-run\n    \tEnable dry-run mode (log actions but don't execute)\n"
            "  -mode string\n    \tOperating mode: standalone, sensor, or controller (overrides config)\n"
            "  -sign string\n    \tSign the executable at this path for self-update (writes PATH.sig) and exit\n"
            "  -sign-key string\n    \tEd25519 private key (PEM) for -sign\n"
            "  -sign-version string\n    \tVersion to sign the executable as (default: this build's version)\n"
            "  -version\n    \tShow version information\n");
}

TEST(EntryTest, ModeResolution) {
  struct Case {
    const char* flag;
    const char* file;
    const char* want;
  };
  for (const Case& c :
       {Case{"", "", "standalone"}, Case{"", "controller", "controller"}, Case{"sensor", "controller", "sensor"},
        Case{"Sensor", "", "Sensor"}, Case{"bogus", "sensor", "bogus"}}) {
    EXPECT_EQ(ResolveMode(c.flag, c.file), c.want) << c.flag << "/" << c.file;
  }
}

TEST(EntryTest, SaveCandidates) {
  const std::vector<std::string> fixed = {
      "/etc/varnholt-edge/config.yaml", "/etc/varnholt-edge/config.yml",     "config.yaml", "config.yml",
      "./configs/config.yaml",          "/var/lib/varnholt-edge/config.yaml"};
  EXPECT_EQ(configSearchPaths(""), fixed);
  auto withExplicit = configSearchPaths("/x/c.yaml");
  ASSERT_EQ(withExplicit.size(), 7u);
  EXPECT_EQ(withExplicit.front(), "/x/c.yaml");
  // The explicit path is the save path whether or not it exists.
  EXPECT_EQ(resolveConfigPath("/nonexistent/c.yaml"), "/nonexistent/c.yaml");
}

TEST(EntryTest, LoggerOptionsFollowTheSection) {
  config::LoggingConfig s;
  s.Level = "Debug";
  s.Format = "JSON";
  s.File = "/tmp/x.log";
  auto o = LoggerOptions(s);
  EXPECT_EQ(o.level, logging::Level::Info);
  EXPECT_EQ(o.format, "JSON");
  EXPECT_EQ(o.file, "/tmp/x.log");
}

}  // namespace
}  // namespace torvane::cmd
