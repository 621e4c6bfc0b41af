// Runs the real binary for the exit statuses, notices and signal handling
// of the process entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../support/cmd_process.h"
#include "../support/gobgpd.h"
#include "../support/tcp_listener.h"
#include "../support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir.path().c_str(), 0755); }

  // A configuration file of the machine's own that the search would find
  // before the test's; empty when there is none. Only the cases that start
  // without -config depend on it.
  static std::string systemConfig() {
    for (const char* p :
         {"/etc/varnholt-edge/config.yaml", "/etc/varnholt-edge/config.yml", "/var/lib/varnholt-edge/config.yaml"}) {
      if (fs::exists(p)) return p;
    }
    return "";
  }

  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  // A node that needs nothing outside the temporary directory.
  std::string localConfig(const std::string& extra = "") {
    return "edge:\n  name: test-edge\nredis:\n  enabled: false\napi:\n  port: 0\ndatabase:\n  path: " +
           dir.file("state/torvane.db") + "\n" + extra;
  }

  testing::ProcessSpec spec(std::vector<std::string> args) {
    testing::ProcessSpec s;
    s.binary = TORVANE_BINARY;
    s.args = std::move(args);
    s.cwd = dir.path().string();
    s.env["HOME"] = dir.path().string();
    return s;
  }

  testing::TempDir dir;
};

TEST_F(BinaryTest, VersionLineEvenWithABrokenConfiguration) {
  write("config.yaml", "redis: [broken\n");
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(flag);
    auto r = testing::RunProcess(spec({flag}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, ContainsRegex("^Varnholt Torvane version "
                                     "([0-9]+\\.[0-9]+\\.[0-9]+-[0-9]+-g[0-9a-f]{7}|[0-9]+\\.[0-9]+\\.[0-9]+) \\(built "
                                     "[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n$"));
  }
}

TEST_F(BinaryTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"-config"}, 2, "flag needs an argument: -config\nUsage of "},
      {{"-version=nope"}, 2, "invalid boolean value \"nope\" for -version"},
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "-mode string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = testing::RunProcess(spec(c.args));
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BinaryTest, UnusableConfigurationEndsWithStatusOne) {
  // config.yaml in the working directory is one of the save candidates.
  write("config.yaml", "setup_complete: true\nedge:\n  name: \"\"\nredis:\n  enabled: false\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "Failed to load config: config validation failed: validation errors: edge.name is required\n"},
      {{"-config", "missing.yaml"},
       "Failed to load config: failed to read config file: open missing.yaml: no such file or directory\n"},
      {{"-config", write("bad.yaml", "redis:\n  port: abc\n")}, "Failed to load config: failed to unmarshal config: "},
      // A prefix the network prefix pages refuse stops the start as well.
      {{"-config", write("prefix.yaml", "network:\n  prefixes: [\"198.51.100.0/33\"]\n")},
       "Failed to load config: config validation failed: validation errors: network.prefixes: 198.51.100.0/33: "
       "Invalid CIDR format\n"},
  };
  const std::string found = systemConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.args.empty() && !found.empty()) continue;  // the search would find the machine's file
    auto r = testing::RunProcess(spec(c.args));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, Not(HasSubstr("No configuration file found")));
  }
  if (!found.empty()) GTEST_SKIP() << found << " exists on this machine; the search case was not run";
}

TEST_F(BinaryTest, DefaultsNoticeWhenNoCandidateExists) {
  // A broken file found by the search outside the six candidates, and a
  // flagged file that does not exist: both start on the defaults. The
  // defaults keep the database under /var/lib, which an unprivileged user
  // cannot create, so the start then ends at the database step.
  if (const std::string found = systemConfig(); !found.empty()) {
    GTEST_SKIP() << found << " exists on this machine; the search would find it";
  }
  write("configs/config.yml", "redis: [broken\n");
  // The build tree may sit below a directory the unprivileged user cannot
  // enter (a private temporary directory), so it runs a copy of the binary.
  const fs::path binary = dir.path() / "torvane";
  fs::copy_file(TORVANE_BINARY, binary, fs::copy_options::overwrite_existing);
  fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-config", "new.yaml"}}) {
    auto s = spec(args);
    s.binary = binary.string();
    s.uid = 65534;
    auto r = testing::RunProcess(s);
    EXPECT_THAT(r.out, HasSubstr("\nNo configuration file found. Starting with defaults...\n"));
    EXPECT_THAT(r.out, HasSubstr("http://localhost:8080"));
    EXPECT_THAT(r.out, HasSubstr("\"msg\":\"Starting Varnholt Torvane\""));
    EXPECT_THAT(r.out, HasSubstr("\"edge\":\"edge-default\""));
    if (!fs::exists("/var/lib/varnholt-edge")) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.out, HasSubstr("\"level\":\"fatal\""));
      EXPECT_THAT(r.out, HasSubstr("Failed to connect to database"));
    }
  }
}

// A signal sent while the node is still starting (its first line is out,
// nothing waits for the handler) is kept: the start completes and the whole
// stop sequence runs, as for one sent to a running node.
TEST_F(BinaryTest, SignalRunsTheStopSequenceAndExitsZero) {
  struct Case {
    int sig;
    const char* sentAfter;
  };
  const Case cases[] = {
      {SIGTERM, "Varnholt Torvane started successfully"},
      {SIGINT, "Varnholt Torvane started successfully"},
      {SIGTERM, "\"msg\":\"Starting Varnholt Torvane\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " after " + c.sentAfter);
    std::string cfg = write("node.yaml", localConfig());
    auto s = spec({"-config", cfg, "-mode", "sensor", "-dry-run"});
    testing::ChildProcess child(s);
    ASSERT_TRUE(child.WaitForOutput(c.sentAfter));
    child.Signal(c.sig);
    auto r = child.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"mode\":\"sensor\""));
    EXPECT_THAT(r.out, HasSubstr("\"msg\":\"Redis disabled - running in autonomous mode\""));
    EXPECT_THAT(r.out, HasSubstr(std::string("\"msg\":\"Received shutdown signal\",\"signal\":\"") +
                                 (c.sig == SIGTERM ? "terminated" : "interrupt") + "\""));
    EXPECT_THAT(r.out,
                ContainsRegex("started successfully(.|\n)*Shutting down\\.\\.\\.(.|\n)*Varnholt Torvane stopped"));
    EXPECT_TRUE(fs::exists(dir.file("state/torvane.db")));
  }
}

TEST_F(BinaryTest, StartFailuresAreFatal) {
  // A port nothing listens on, and a listener that completes the handshake
  // but never answers: both end the start at the Redis step.
  int closedPort = testing::FreeTcpPort();
  auto silent = std::make_optional<testing::TCPListener>();
  int silentPort = silent->port();
  write("not-a-dir", "x");

  auto redisAt = [&](int port) {
    return "edge:\n  name: e\nredis:\n  enabled: true\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
           "\ndatabase:\n  path: " + dir.file("torvane.db") + "\n";
  };
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {redisAt(closedPort), "\"msg\":\"Failed to connect to Redis\",\"error\":\"failed to connect to Redis: "},
      {redisAt(silentPort), "\"msg\":\"Failed to connect to Redis\",\"error\":\"failed to connect to Redis: "},
      {localConfig() + "database:\n  path: " + dir.file("not-a-dir/torvane.db") + "\n",
       "\"msg\":\"Failed to connect to database\",\"error\":\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto r = testing::RunProcess(spec({"-config", write("node.yaml", c.config)}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr("{\"level\":\"fatal\""));
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, Not(HasSubstr("Varnholt Torvane started successfully")));
  }
  silent.reset();
}

TEST_F(BinaryTest, UnopenableLogFileFallsBackToStandardOutput) {
  fs::create_directories(dir.path() / "logdir");
  std::string cfg =
      write("node.yaml", localConfig("logging:\n  file: " + dir.file("logdir") + "\n  format: console\n"));
  testing::ChildProcess child(spec({"-config", cfg}));
  ASSERT_TRUE(child.WaitForOutput("Varnholt Torvane started successfully"));
  child.Signal(SIGTERM);
  auto r = child.Wait();
  EXPECT_EQ(r.exitCode, 0);
  // Standard output is a pipe here: level names come without colours.
  EXPECT_THAT(r.out, HasSubstr("\tINFO\torchestrator/orchestrator.cpp:"));
  EXPECT_THAT(r.out, HasSubstr("\tStarting Varnholt Torvane\t{\"version\": "));
}

// A second node on the port of the first: its start ends before it calls
// itself started, the fatal line names the setting to change, and no line
// sends the operator to the other node's console.
TEST_F(BinaryTest, ASecondNodeOnATakenAPIPortEndsNamingTheSetting) {
  const std::string port = std::to_string(testing::FreeTcpPort());
  auto nodeConfig = [&](const std::string& name, const std::string& ipfix) {
    return write(name + ".yaml", "setup_complete: true\nedge:\n  name: " + name +
                                     "\nredis:\n  enabled: false\nwebhooks:\n  enabled: true\nipfix:\n" + ipfix +
                                     "api:\n  port: " + port +
                                     "\ndatabase:\n  path: " + dir.file(name + "/torvane.db") + "\n");
  };
  testing::ChildProcess first(spec(
      {"-config", nodeConfig("first", "  enabled: true\n  listen_addr: 127.0.0.1:0\ndetection:\n  enabled: true\n")}));
  ASSERT_TRUE(first.WaitForOutput("Varnholt Torvane started successfully"));
  // Once set up, the start log says where the console is.
  ASSERT_TRUE(first.WaitForOutput("\"msg\":\"Web console listening\",\"url\":\"http://localhost:" + port + "/\""));

  const std::string second = nodeConfig("second", "  enabled: false\n");
  auto r = testing::RunProcess(spec({"-config", second}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("{\"level\":\"fatal\""));
  EXPECT_THAT(r.out, ContainsRegex("\"msg\":\"Failed to start API server\",\"error\":\"[^\"]*" + port +
                                   ": address already in use\",\"hint\":\"change api.port in " + second +
                                   " \\(or set EDGE_API_PORT\\) to a port no other program holds\""));
  EXPECT_THAT(r.out, Not(HasSubstr("started successfully")));
  EXPECT_THAT(r.out, Not(HasSubstr("http://")));
  EXPECT_THAT(r.out, Not(HasSubstr("Web console listening")));

  first.Signal(SIGTERM);
  auto firstRun = first.Wait();
  EXPECT_EQ(firstRun.exitCode, 0);
  // Each component's start is one line.
  for (const char* started : {"IPFIX collector started", "Detection engine started", "Webhook manager started"}) {
    size_t lines = 0;
    for (size_t at = 0; (at = firstRun.out.find(started, at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << started << "\n" << firstRun.out;
  }
}

// A node whose API port another program holds ends its start before its
// BGP speaker dials a router: the router, a real gobgpd on a loopback
// address of its own at the BGP port, never sees a session come up. The
// same node on a free port does bring the session up, and its stop ends it
// with a Cease.
TEST_F(BinaryTest, ATakenAPIPortEndsTheStartBeforeAnyBGPSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the router listens at port 179, which needs root";
  const int n = static_cast<int>(::getpid());
  const std::string routerAddress = "127.42." + std::to_string(1 + n / 250 % 250) + "." + std::to_string(1 + n % 250);
  testing::Gobgpd::Options ro;
  ro.address = routerAddress;
  ro.port = 179;
  ro.neighbor = "127.0.0.1";
  testing::Gobgpd router(ro);
  auto peerUps = [&] { return router.LogCount("Peer Up"); };

  auto taken = std::make_optional<testing::TCPListener>(true);  // the port another program holds
  const std::string takenPort = std::to_string(taken->port());

  auto nodeConfig = [&](const std::string& apiPort) {
    return write("node.yaml", "setup_complete: true\nedge:\n  name: e\nredis:\n  enabled: false\napi:\n  port: " +
                                  apiPort + "\ndatabase:\n  path: " + dir.file("state/torvane.db") +
                                  "\nbgp:\n  enabled: true\n  local_asn: 65000\n  router_id: 192.0.2.254\n"
                                  "  neighbors: [\"" +
                                  routerAddress + "\"]\n  hold_time: 9\n");
  };

  const std::string cfg = nodeConfig(takenPort);
  auto r = testing::RunProcess(spec({"-config", cfg}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out,
              ContainsRegex("\"level\":\"fatal\"[^\n]*\"msg\":\"Failed to start API server\",\"error\":\"[^\"]*" +
                            takenPort + ": address already in use\",\"hint\":\"change api.port in " + cfg));
  EXPECT_THAT(r.out, Not(HasSubstr("BGP speaker started")));
  // What had started stops as in a normal stop.
  EXPECT_THAT(r.out,
              ContainsRegex("Failed to start API server(.|\n)*Shutting down\\.\\.\\.(.|\n)*Varnholt Torvane stopped"));
  EXPECT_EQ(peerUps(), 0u) << router.Log();
  taken.reset();

  // The rig itself: on a free port the same node's session comes up.
  {
    testing::ChildProcess node(spec({"-config", nodeConfig("0")}));
    ASSERT_TRUE(node.WaitForOutput("Varnholt Torvane started successfully"));
    ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; })) << router.Log();
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait().exitCode, 0);
    EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return router.LogCount("administrative shutdown") > 0; },
                                         std::chrono::seconds(30)))
        << router.Log();
  }
  EXPECT_EQ(peerUps(), 1u) << router.Log();
}

}  // namespace
}  // namespace torvane
