// Self-update across node processes on one redis-server on loopback.
//
// One edge (the source) runs a build with a newer version stamp and serves a
// release signed with the test's key; the other edges update from it. The
// test plays the service manager: a stand-in `sudo` first on the nodes' PATH
// takes `sudo -n systemctl restart NAME` as a restart request and waits to be
// stopped with its node, as systemctl is when a unit restarts itself; the
// test then stops that node, runs the shipped rollback hook as ExecStopPost
// does, and starts the installed executable again. A node that ends in
// failure is started again, as Restart=on-failure does.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include "../support/cmd_process.h"
#include "../support/http_test_server.h"
#include "../support/redis_server.h"
#include "../support/temp_dir.h"
#include "base/json.h"
#include "http/client.h"
#include "resp/client.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStandInSudo = R"(#!/bin/sh
# Stand-in for `sudo -n systemctl restart NAME`: asks the test, which plays
# the service manager, to restart the service, then waits to be stopped with
# the node as systemctl is.
[ "$1" = -n ] && [ "$2" = systemctl ] && [ "$3" = restart ] && [ -n "$4" ] || exit 1
echo "$4" > "$TORVANE_TEST_RESTARTS/$4.tmp" && mv "$TORVANE_TEST_RESTARTS/$4.tmp" "$TORVANE_TEST_RESTARTS/$4"
exec sleep 300
)";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms(0755));
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The build's executable in the node's directory: a hard link where the
// file system allows (the installer only ever renames over it), else a copy.
void placeExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Node {
  std::string name;
  std::string dir;
  std::string executable;  // the installed file the service starts
  std::string served;      // update.binary_path: the file served to peers
  std::string config;
  std::string log;
  int apiPort = 0;
  int starts = 0;
  std::unique_ptr<ChildProcess> proc;
  std::string output;  // standard output and error of the ended processes
};

class RollingUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.file("bin"));
    fs::create_directories(restarts());
    writeScript(dir.file("bin/sudo"), kStandInSudo);
    key = dir.file("release.pem");
    auto gen = RunProcess({"/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}, "", {}, {}});
    ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
    otherKey = dir.file("other.pem");
    gen = RunProcess({"/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", otherKey}, "", {}, {}});
    ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
    resp::Options o;
    o.host = redisServer.host();
    o.port = redisServer.port();
    client = std::make_unique<resp::Client>(o);
  }

  void TearDown() override {
    for (auto& n : nodes) {
      if (!n->proc) continue;
      n->proc->Signal(SIGTERM);
      auto r = n->proc->Wait(60s);
      EXPECT_EQ(r.exitCode, 0) << n->name << "\n" << r.out << r.err;
      for (const std::string& text : {r.out, r.err, n->output})
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << n->name << "\n" << text;
    }
  }

  std::string restarts() const { return dir.file("restarts"); }

  // Signs file as release `version` with keyFile through the node's own
  // command, writing file.sig; returns the public key it prints.
  std::string sign(const std::string& file, const std::string& version, const std::string& keyFile) {
    auto r =
        RunProcess({TORVANE_NEXT_BINARY, {"-sign", file, "-sign-key", keyFile, "-sign-version", version}, "", {}, {}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto at = r.out.find("public_key: ");
    return at == std::string::npos ? "" : r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
  }

  Node& addNode(const std::string& name, const std::string& build) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->dir = dir.file(name);
    fs::create_directories(n->dir);
    n->executable = n->dir + "/varnholt-torvane";
    n->served = n->executable;
    n->config = n->dir + "/config.yaml";
    n->log = n->dir + "/node.log";
    n->apiPort = FreeTcpPort();
    placeExecutable(build, n->executable);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  void writeConfig(const Node& n) {
    std::ofstream cfg(n.config);
    cfg << "mode: standalone\nsetup_complete: true\n"
        << "edge:\n  name: " << n.name << "\n  region: eu-test\n  public_addr: 127.0.0.1\n"
        << "database:\n  path: " << n.dir << "/torvane.db\n"
        << "redis:\n  enabled: true\n  host: 127.0.0.1\n  port: " << redisServer.port() << "\n  db: 0\n"
        << "mesh:\n  enabled: false\n"
        << "peer:\n  enabled: false\n"
        << "webhooks:\n  enabled: false\n"
        << "api:\n  port: " << n.apiPort << "\n"
        << "logging:\n  level: info\n  format: json\n  file: " << n.log << "\n"
        << "update:\n  enabled: true\n  check_interval: 1\n  max_concurrent: 1\n"
        << "  staging_dir: " << n.dir << "/staging\n"
        << "  binary_path: " << n.served << "\n"
        << "  service_name: " << n.name << "\n"
        << "  public_key: " << publicKey << "\n";
  }

  void start(Node& n) {
    writeConfig(n);
    ++n.starts;
    std::map<std::string, std::optional<std::string>> env = {
        {"PATH", dir.file("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
        {"TORVANE_TEST_RESTARTS", restarts()},
        {"TORVANE_ADMIN_PASSWORD", kAdminPassword}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    n.proc = std::make_unique<ChildProcess>(ProcessSpec{n.executable, {"-config", n.config}, n.dir, env, std::nullopt});
  }

  // Ends the node's process as the service manager stops a unit, then runs
  // the rollback hook the unit runs after every stop.
  void stopService(Node& n, bool stopIt) {
    if (stopIt) n.proc->Signal(SIGTERM);
    auto r = n.proc->Wait(60s);
    n.output += r.out + r.err;
    n.proc.reset();
    const std::string result = r.exitCode == 0 ? "success" : "exit-code";
    auto hook = RunProcess({TORVANE_ROLLBACK_HOOK, {n.executable}, "", {{"SERVICE_RESULT", result}}, {}});
    n.output += hook.out + hook.err;
    EXPECT_EQ(hook.exitCode, 0) << hook.out << hook.err;
  }

  // Plays the service manager until cond holds: answers restart requests
  // and starts again a node that ended on its own (at most a few times).
  // onRestart runs when a node asks for its restart, before it is stopped.
  bool supervise(const std::function<bool()>& cond, std::chrono::seconds limit,
                 const std::function<void(Node&)>& onRestart = {}) {
    return waitFor(
        [&] {
          for (auto& n : nodes) {
            const std::string request = restarts() + "/" + n->name;
            if (fs::exists(request)) {
              if (onRestart) onRestart(*n);
              fs::remove(request);
              stopService(*n, true);
              start(*n);
            } else if (n->proc && !n->proc->Running() && n->starts < 4) {
              stopService(*n, false);
              start(*n);
            }
          }
          return cond();
        },
        limit);
  }

  std::string get(const std::string& key) {
    try {
      return client->Get(5s, "edge:" + key).value_or("");
    } catch (const std::exception&) {
      return "";
    }
  }
  base::Json getJson(const std::string& key) {
    auto j = base::TryParse(get(key));
    return j && j->is_object() ? *j : base::Json::object();
  }
  std::string statusVersion(const Node& n) { return getJson("status:" + n.name).value("version", ""); }
  bool logHas(const Node& n, const std::string& text) { return readFile(n.log).find(text) != std::string::npos; }

  std::string dump() {
    std::string out = "update:state = " + get("update:state");
    for (auto& n : nodes) {
      out +=
          "\n--- " + n->name + " update:edge = " + get("update:edge:" + n->name) + "\n" + readFile(n->log) + n->output;
    }
    return out;
  }

  // Starts the targets, waits until each has published its version, then
  // starts the source (so its first rolling update lists every target).
  void startFleet(Node& source, const std::vector<Node*>& targets) {
    for (Node* t : targets) start(*t);
    ASSERT_TRUE(waitFor(
        [&] {
          for (Node* t : targets)
            if (statusVersion(*t).empty()) return false;
          return true;
        },
        90s))
        << dump();
    start(source);
  }

  // A small stand-in release for the source to serve: a script that
  // answers --version as the node does and otherwise does `rest`.
  std::string scriptRelease(Node& source, const std::string& name, const std::string& versionExit,
                            const std::string& rest) {
    const std::string path = source.dir + "/" + name;
    writeScript(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"Varnholt Torvane version " +
                          std::string(TORVANE_NEXT_VERSION) + "\"; exit " + versionExit + "; fi\n" + rest + "\n");
    return path;
  }

  // The target's update ended as failed with an error containing `text`,
  // and the old executable (the build's, by inode) still runs.
  void expectRefused(Node& target, const std::string& text, ino_t oldInode) {
    ASSERT_TRUE(supervise(
        [&] {
          auto st = getJson("update:state");
          return st.is_object() && st.value("status", "") == "failed";
        },
        120s))
        << dump();
    auto edge = getJson("update:edge:" + target.name);
    EXPECT_EQ(edge.value("status", ""), "failed") << dump();
    EXPECT_NE(edge.value("error", "").find(text), std::string::npos) << edge.dump() << "\n" << dump();
    EXPECT_EQ(inodeOf(target.executable), oldInode);
    EXPECT_FALSE(fs::exists(target.executable + ".backup"));
    ASSERT_TRUE(target.proc && target.proc->Running()) << dump();
    EXPECT_EQ(target.starts, 1) << dump();
    EXPECT_EQ(statusVersion(target), oldVersion()) << dump();
  }

  std::string oldVersion() {
    auto r = RunProcess({TORVANE_BINARY, {"-version"}, "", {}, {}});
    auto words = r.out.substr(0, r.out.find(" (built"));
    return words.substr(words.rfind(' ') + 1);
  }

  static constexpr const char* kAdminPassword = "rolling-admin-password";
  std::map<std::string, std::string> extraEnv;
  TempDir dir;
  RedisServer redisServer;
  std::unique_ptr<resp::Client> client;
  std::string key, otherKey, publicKey;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(RollingUpdate, ASignedNewerBuildRollsAcrossTheOtherEdgesOneAtATime) {
  Node& source = addNode("edge-src", TORVANE_NEXT_BINARY);
  Node& a = addNode("edge-a", TORVANE_BINARY);
  Node& b = addNode("edge-b", TORVANE_BINARY);
  publicKey = sign(source.executable, TORVANE_NEXT_VERSION, key);
  ASSERT_FALSE(publicKey.empty());
  const std::string old = oldVersion();
  startFleet(source, {&a, &b});

  // Never two at once: when an edge asks for its restart, no other edge
  // holds a claim, and every edge before it in the order has reported.
  std::vector<std::string> restartOrder;
  auto atRestart = [&](Node& n) {
    restartOrder.push_back(n.name);
    auto st = getJson("update:state");
    for (auto& other : nodes) {
      if (other->name != n.name) {
        EXPECT_NE(get("update:edge:" + other->name), "in_progress") << dump();
      }
    }
    ASSERT_TRUE(st.is_object()) << dump();
    EXPECT_EQ(st["completed"].is_null() ? 0u : st["completed"].size(), restartOrder.size() - 1) << dump();
    EXPECT_EQ(readFile(n.executable + ".sig").find(TORVANE_NEXT_VERSION) != std::string::npos, true);
  };
  ASSERT_TRUE(supervise(
      [&] {
        auto st = getJson("update:state");
        return st.is_object() && st.value("status", "") == "completed" && statusVersion(a) == TORVANE_NEXT_VERSION &&
               statusVersion(b) == TORVANE_NEXT_VERSION;
      },
      300s, atRestart))
      << dump();

  auto st = getJson("update:state");
  EXPECT_EQ(st["update_order"], st["completed"]) << st.dump();
  EXPECT_TRUE(st["failed"].is_null()) << st.dump();
  EXPECT_EQ(st["update_order"].size(), 2u);
  EXPECT_EQ(restartOrder, st["update_order"].get<std::vector<std::string>>());
  for (Node* t : {&a, &b}) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(t->starts, 2);
    EXPECT_EQ(getJson("update:edge:" + t->name).value("status", ""), "completed");
    auto v = RunProcess({t->executable, {"-version"}, "", {}, {}});
    EXPECT_NE(v.out.find(TORVANE_NEXT_VERSION), std::string::npos) << v.out;
    // The backup goes once the restarted node has reported.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(t->executable + ".backup"); }, 30s));
    const std::string log = readFile(t->log), reported = "\"msg\":\"Update applied successfully\"";
    EXPECT_NE(log.find(reported), std::string::npos);
    EXPECT_EQ(log.find(reported), log.rfind(reported));  // once
  }
  EXPECT_NE(old, TORVANE_NEXT_VERSION);
}

// The node's console as an admin sees it: a session and its CSRF token.
class ConsoleSession {
 public:
  ConsoleSession(int apiPort, const std::string& password) : base_("http://127.0.0.1:" + std::to_string(apiPort)) {
    auto r = form("/login", "username=admin&password=" + password, {});
    for (const auto& [k, v] : r.Header)
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind("varnholt_session=", 0) == 0)
        cookie_ = v.substr(0, v.find(';'));
    auto page = client_.Do({.URL = base_ + "/ui/dashboard", .Header = {{"Cookie", cookie_}}, .Timeout = 30s});
    std::smatch m;
    if (std::regex_search(page.Body, m, std::regex(R"re(name="csrf-token" content="([0-9a-f]+)")re"))) csrf_ = m[1];
  }
  bool ready() const { return !cookie_.empty() && !csrf_.empty(); }
  http::Response post(const std::string& path) { return form(path, "csrf_token=" + csrf_, {{"Cookie", cookie_}}); }

 private:
  http::Response form(const std::string& path, const std::string& body, http::Headers h) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    http::Request req;
    req.Method = "POST";
    req.URL = base_ + path;
    req.Header = std::move(h);
    req.Body = body;
    req.Timeout = 300s;
    return client_.Do(req);
  }
  std::string base_;
  http::Client client_;
  std::string cookie_, csrf_;
};

// An operator updates one edge from the download server in its console and
// restarts it; the edge then runs the newest version and rolls it on to the
// other edge, which takes it with the signature the console installed.
TEST_F(RollingUpdate, AConsoleUpdateOfOneEdgeRollsOnToTheOther) {
  Node& a = addNode("edge-a", TORVANE_BINARY);
  Node& b = addNode("edge-b", TORVANE_BINARY);
  const std::string old = oldVersion();
  // Each edge runs a signed release, its signature beside it.
  publicKey = sign(a.executable, old, key);
  sign(b.executable, old, key);
  ASSERT_FALSE(publicKey.empty());

  // The download server, over https with the test's own authority.
  fs::create_directories(dir.file("download/edge"));
  const std::string release = dir.file("download/edge/varnholt-torvane-linux-amd64");
  placeExecutable(TORVANE_BINARY, release);
  sign(release, "0.0.9", key);  // first an older release
  torvane::testing::HttpsTestServer download(dir.path(),
                                             [&](httplib::Server& s) { s.set_mount_point("/", dir.file("download")); });
  extraEnv = {{"TORVANE_TEST_DOWNLOAD_BASE", download.url("")}, {"TORVANE_TEST_DOWNLOAD_CA", download.caFile()}};
  start(a);
  start(b);
  ASSERT_TRUE(waitFor([&] { return statusVersion(a) == old && statusVersion(b) == old; }, 90s)) << dump();

  ConsoleSession console(a.apiPort, kAdminPassword);
  ASSERT_TRUE(console.ready()) << dump();
  const ino_t oldInode = inodeOf(a.executable);
  auto refused = console.post("/ui/config/update");
  EXPECT_EQ(refused.StatusCode, 500);
  EXPECT_EQ(base::TryParse(refused.Body).value_or(base::Json()),
            (base::Json{{"error", "release 0.0.9 is not newer than the running version " + old}}));
  EXPECT_EQ(inodeOf(a.executable), oldInode);

  fs::remove(release);
  placeExecutable(TORVANE_NEXT_BINARY, release);
  sign(release, TORVANE_NEXT_VERSION, key);
  auto updated = console.post("/ui/config/update");
  ASSERT_EQ(updated.StatusCode, 200) << updated.Body << dump();
  EXPECT_EQ(base::TryParse(updated.Body).value_or(base::Json()),
            (base::Json{{"status", "updated"}, {"path", fs::canonical(a.executable).string()}}));
  EXPECT_EQ(readFile(a.executable + ".sig"), readFile(release + ".sig"));
  EXPECT_FALSE(fs::exists(a.executable + ".backup"));
  EXPECT_EQ(statusVersion(a), old);  // the old image runs until the restart

  auto restart = console.post("/ui/config/restart");
  EXPECT_EQ(restart.StatusCode, 200) << restart.Body;
  ASSERT_TRUE(supervise(
      [&] {
        auto st = getJson("update:state");
        return st.value("status", "") == "completed" && statusVersion(a) == TORVANE_NEXT_VERSION &&
               statusVersion(b) == TORVANE_NEXT_VERSION;
      },
      300s))
      << dump();
  auto st = getJson("update:state");
  EXPECT_EQ(st.value("source_edge", ""), a.name);
  EXPECT_EQ(st["completed"], (base::Json{b.name})) << st.dump();
  EXPECT_EQ(a.starts, 1);  // restarted in place by its console
  EXPECT_EQ(b.starts, 2);  // restarted by the service manager after its update
  EXPECT_EQ(readFile(b.executable + ".sig"), readFile(release + ".sig"));
}

TEST_F(RollingUpdate, ACorruptedDownloadIsRefused) {
  Node& source = addNode("edge-src", TORVANE_NEXT_BINARY);
  Node& t = addNode("edge-t", TORVANE_BINARY);
  source.served = scriptRelease(source, "release", "0", "exit 0");
  publicKey = sign(source.served, TORVANE_NEXT_VERSION, key);
  const ino_t oldInode = inodeOf(t.executable);
  // The target is held still (its published status kept) while the source
  // announces the file's digest; the bytes served afterwards differ in one
  // place, as a corrupted transfer would.
  start(t);
  ASSERT_TRUE(waitFor([&] { return !statusVersion(t).empty(); }, 90s)) << dump();
  t.proc->Signal(SIGSTOP);
  client->Command(5s, {"PERSIST", "edge:status:" + t.name});
  start(source);
  ASSERT_TRUE(waitFor([&] { return !get("update:state").empty(); }, 60s)) << dump();
  std::string body = readFile(source.served);
  body[body.size() - 2] = '1';
  std::ofstream(source.served, std::ios::trunc) << body;
  t.proc->Signal(SIGCONT);
  expectRefused(t, "SHA-256 mismatch", oldInode);
}

TEST_F(RollingUpdate, AWrongSignatureIsRefused) {
  Node& source = addNode("edge-src", TORVANE_NEXT_BINARY);
  Node& t = addNode("edge-t", TORVANE_BINARY);
  source.served = scriptRelease(source, "release", "0", "exit 0");
  sign(source.served, TORVANE_NEXT_VERSION, otherKey);
  std::ofstream(dir.file("probe")) << "probe";
  publicKey = sign(dir.file("probe"), TORVANE_NEXT_VERSION, key);  // the trusted key's public half
  const ino_t oldInode = inodeOf(t.executable);
  startFleet(source, {&t});
  expectRefused(t, "release signature refused: signature verification failed", oldInode);
}

TEST_F(RollingUpdate, ABinaryThatFailsItsTrialRunIsRefused) {
  Node& source = addNode("edge-src", TORVANE_NEXT_BINARY);
  Node& t = addNode("edge-t", TORVANE_BINARY);
  source.served = scriptRelease(source, "release", "1", "exit 0");
  publicKey = sign(source.served, TORVANE_NEXT_VERSION, key);
  const ino_t oldInode = inodeOf(t.executable);
  startFleet(source, {&t});
  expectRefused(t, "staged binary verification failed: --version check failed: exit status 1", oldInode);
}

TEST_F(RollingUpdate, ANewBinaryThatFailsToStartIsRolledBack) {
  Node& source = addNode("edge-src", TORVANE_NEXT_BINARY);
  Node& t = addNode("edge-t", TORVANE_BINARY);
  source.served = scriptRelease(source, "release", "0", "echo 'cannot start' >&2; exit 1");
  publicKey = sign(source.served, TORVANE_NEXT_VERSION, key);
  const ino_t oldInode = inodeOf(t.executable);
  startFleet(source, {&t});

  bool installedAtRestart = false;
  ASSERT_TRUE(supervise(
      [&] {
        auto st = getJson("update:state");
        return st.is_object() && st.value("status", "") == "failed";
      },
      180s,
      [&](Node& n) {
        if (n.name == t.name) {
          installedAtRestart = inodeOf(t.executable) != oldInode && fs::exists(t.executable + ".backup");
        }
      }))
      << dump();
  EXPECT_TRUE(installedAtRestart);
  // Started three times: the old node, the new file that failed, the old
  // node again after the rollback, which reports the failure.
  EXPECT_EQ(t.starts, 3) << dump();
  EXPECT_NE(t.output.find("cannot start"), std::string::npos) << t.output;
  EXPECT_EQ(inodeOf(t.executable), oldInode);
  EXPECT_FALSE(fs::exists(t.executable + ".backup"));
  auto edge = getJson("update:edge:" + t.name);
  EXPECT_EQ(edge.value("status", ""), "failed");
  EXPECT_NE(edge.value("error", "").find("instead of " + std::string(TORVANE_NEXT_VERSION)), std::string::npos)
      << edge.dump();
  ASSERT_TRUE(t.proc && t.proc->Running()) << dump();
  EXPECT_TRUE(waitFor([&] { return statusVersion(t) == oldVersion(); }, 30s)) << dump();
}

}  // namespace
}  // namespace torvane::testing
