// The node's three writers of its configuration file (PUT /api/v1/config,
// the console's configuration editor and its setup wizard) over real HTTP
// on loopback, against one server and a real file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../web/form_body.h"
#include "api_fixture.h"
#include "config/loader.h"
#include "config/save_path.h"
#include "storage/network_prefixes_db.h"
#include "web/config_editor.h"
#include "web/format.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using ::torvane::testing::Form;

constexpr char kAdminPassword[] = "initial-pass-123";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

config::LoadOptions noEnv() {
  config::LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

// One node's REST API and console sharing `file` as their save path.
struct Node {
  APIFixture f;
  storage::NetworkPrefixDBStore networks{*f.db};
  std::string path = f.tmp.file("config.yaml");
  std::string key;

  void start(const std::string& fileText, config::SavePath::Hooks hooks = {}) {
    std::ofstream(path) << fileText;
    f.users->CreateDefaultAdmin("admin", kAdminPassword);
    key = f.addKey("admin");
    auto file = std::make_shared<config::SavePath>(path, f.configAccess().Update, logging::Logger::Nop(), hooks);
    f.Start([&](node::Components& d, Settings& s) {
      d.storage.networkPrefixStore = &networks;
      s.configPath = path;
      s.configFile = file;
    });
  }

  http::Response put(http::Client& client, const std::string& body) {
    http::Request r;
    r.Method = "PUT";
    r.URL = f.url("/api/v1/config");
    r.Header = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    r.Body = body;
    r.Timeout = std::chrono::seconds(60);
    return client.Do(r);
  }

  http::Response post(http::Client& client, const std::string& target, const Form& form,
                      const std::string& cookie = "") {
    http::Request r;
    r.Method = "POST";
    r.URL = f.url(target);
    r.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) r.Header.emplace_back("Cookie", cookie);
    r.Body = ::torvane::testing::FormBody(form);
    r.Timeout = std::chrono::seconds(60);
    return client.Do(r);
  }

  // An admin's session cookie and the CSRF token its configuration page
  // carries.
  std::pair<std::string, std::string> editorSession() {
    std::string cookie = f.sessionCookie("admin");
    auto page = f.call("GET", "/ui/config", {{"Cookie", cookie}});
    EXPECT_EQ(page.StatusCode, 200);
    std::smatch m;
    static const std::regex kToken(R"re(name="csrf_token" value="([^"]*)")re");
    EXPECT_TRUE(std::regex_search(page.Body, m, kToken));
    return {cookie, m.size() > 1 ? m[1].str() : ""};
  }
};

constexpr char kFile[] = "setup_complete: true\nedge:\n  name: edge-test\ncustom:\n  kept: yes\n";

// The editor has read the file when a PUT comes in; the PUT waits for the
// editor's write and is then made on top of it, so both changes are in the
// file (and in the record in force).
TEST(ConfigWritersTest, APutBetweenAnEditorsReadAndItsWriteIsKept) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, reads = 0;
  bool timedOut = false;
  config::SavePath::Hooks hooks;
  hooks.waiting = [&] {
    std::lock_guard lock(mu);
    ++waiting;
    cv.notify_all();
  };
  hooks.read = [&] {
    std::unique_lock lock(mu);
    ++reads;
    cv.notify_all();
    // The first save (the editor's) goes on only once the second one (the
    // PUT) has come to the save path.
    if (reads == 1 && !cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting >= 2; })) timedOut = true;
  };
  Node node;
  node.f.cfg->SetupComplete = true;
  node.start(kFile, hooks);
  auto [cookie, csrf] = node.editorSession();

  http::Response editor, put;
  std::thread editorThread([&, cookie = cookie, csrf = csrf] {
    http::Client client;
    editor = node.post(client, "/ui/config",
                       {{"csrf_token", csrf}, {"edge_name", "edge-test"}, {"edge_region", "from-editor"}}, cookie);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reads >= 1; }));
  }
  std::thread putThread([&] {
    http::Client client;
    put = node.put(client, R"({"Detection":{"PacketRateZ":6.5}})");
  });
  editorThread.join();
  putThread.join();

  EXPECT_FALSE(timedOut);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(editor.StatusCode, 302);
  // The edge's region is copied into status records at start.
  EXPECT_EQ(editor.Get("Location"), "/ui/config?success=Configuration+saved&restart=required");
  EXPECT_EQ(put.StatusCode, 200) << put.Body;
  config::Config written = config::Load(node.path, noEnv());
  EXPECT_EQ(written.Edge.Region, "from-editor");
  EXPECT_EQ(written.Detection.PacketRateZ, 6.5);
  EXPECT_NE(readFile(node.path).find("kept: yes"), std::string::npos);
  auto live = node.f.configAccess().Current();
  EXPECT_EQ(live->Edge.Region, "from-editor");
  EXPECT_EQ(live->Detection.PacketRateZ, 6.5);
}

// What the network prefix pages refuse, every writer of a prefix refuses,
// naming the entry and giving the pages' own reason; nothing is written,
// stored or published.
TEST(ConfigWritersTest, APrefixThePrefixPagesRefuseIsRefusedOnEveryWritePath) {
  struct Path {
    const char* name;
    // Makes the write with the entry; returns the text of the refusal.
    std::function<std::string(const std::string& entry)> refuse;
  };
  const Path paths[] = {
      {"PUT /api/v1/config",
       [](const std::string& entry) {
         Node node;
         node.start(kFile);
         http::Client client;
         auto r = node.put(client, base::Dump(base::Json{{"Network", {{"Prefixes", {"192.0.2.0/24", entry}}}}}));
         EXPECT_EQ(r.StatusCode, 400);
         EXPECT_EQ(readFile(node.path), kFile);
         EXPECT_TRUE(node.f.configAccess().Current()->Network.Prefixes.empty());
         return base::Parse(r.Body).value("error", "");
       }},
      {"configuration editor",
       [](const std::string& entry) {
         Node node;
         node.f.cfg->SetupComplete = true;
         node.start(kFile);
         auto [cookie, csrf] = node.editorSession();
         http::Client client;
         auto r = node.post(
             client, "/ui/config",
             {{"csrf_token", csrf}, {"edge_name", "edge-test"}, {"network_prefixes", "192.0.2.0/24, " + entry}},
             cookie);
         EXPECT_EQ(r.StatusCode, 200);
         EXPECT_NE(r.Body.find("Validation Errors:"), std::string::npos);
         EXPECT_EQ(r.Body.find("Configuration saved"), std::string::npos);
         EXPECT_EQ(readFile(node.path), kFile);
         EXPECT_TRUE(node.f.configAccess().Current()->Network.Prefixes.empty());
         return ::torvane::testing::UnescapeHTML(r.Body);
       }},
      {"setup wizard",
       [](const std::string& entry) {
         Node node;
         node.f.cfg->Edge.Name = "edge-default";  // the wizard is required
         node.start("");
         http::Client client;
         auto r = node.post(client, "/setup",
                            {{"edge_name", "edge-ams1"},
                             {"network_prefixes[]", "192.0.2.0/24"},
                             {"network_prefixes[]", entry},
                             {"current_password", kAdminPassword},
                             {"admin_password", "new-admin-password"}});
         EXPECT_EQ(r.StatusCode, 400);
         EXPECT_EQ(readFile(node.path), "");
         EXPECT_TRUE(node.networks.List().empty());
         EXPECT_TRUE(node.f.users->ValidateCredentials("admin", kAdminPassword).has_value());
         EXPECT_FALSE(node.f.configAccess().Current()->SetupComplete);
         return ::torvane::testing::UnescapeHTML(r.Body);
       }},
      {"the file at start",
       [](const std::string& entry) {
         torvane::testing::TempDir tmp;
         const std::string path = tmp.file("config.yaml");
         std::ofstream(path) << "network:\n  prefixes: [\"192.0.2.0/24\", \"" << entry << "\"]\n";
         try {
           config::Load(path, noEnv());
         } catch (const std::exception& e) {
           EXPECT_EQ(std::string(e.what()).rfind("config validation failed: validation errors: ", 0), 0u) << e.what();
           return std::string(e.what());
         }
         ADD_FAILURE() << "loaded";
         return std::string();
       }},
  };

  for (const char* entry : {"198.51.100.0/33", "10.0.0.5/24", "224.0.0.0/8"}) {
    // The pages' own refusal of the entry.
    Node reference;
    reference.start(kFile);
    auto page = reference.f.call("POST", "/api/v1/network/prefixes",
                                 {{"Authorization", "Bearer " + reference.key}, {"Content-Type", "application/json"}},
                                 base::Dump(base::Json{{"prefix", entry}}));
    ASSERT_EQ(page.StatusCode, 400) << entry;
    const std::string reason = base::Parse(page.Body).value("error", "");
    ASSERT_EQ(reason.rfind("Invalid CIDR format", 0), 0u) << reason;

    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(path.name) + " with " + entry);
      const std::string refusal = path.refuse(entry);
      EXPECT_NE(refusal.find(std::string(entry) + ": " + reason), std::string::npos) << refusal.substr(0, 2000);
    }
  }
}

// The page's own form for the record in force, as a browser posts it back
// unchanged.
Form unchangedEditorForm(const config::Config& running, const std::string& csrf) {
  const base::Json view = web::ConfigFormView(web::MaskedConfig(running));
  Form form{{"csrf_token", csrf}};
  for (const auto& [name, value] : view["Fields"].items()) form.emplace_back(name, value.get<std::string>());
  for (const auto& [name, on] : view["Checked"].items())
    if (on.get<bool>()) form.emplace_back(name, "on");
  return form;
}

Form with(Form form, const std::string& name, const std::string& value) {
  std::erase_if(form, [&](const auto& kv) { return kv.first == name; });
  form.emplace_back(name, value);
  return form;
}

// The console's note on every page but the editor's, which has its banner.
std::string restartNote(Node& node) {
  auto page = node.f.call("GET", "/ui/attacks", {{"Cookie", node.f.sessionCookie("admin")}});
  EXPECT_EQ(page.StatusCode, 200);
  std::smatch m;
  static const std::regex kNote(R"re(id="restart-note-settings"[^>]*>([^<]*)<)re");
  return std::regex_search(page.Body, m, kNote) ? m[1].str() : "";
}

// Every writer's answer says whether the save waits for a restart and names
// the settings that do; the console shows them until the node restarts.
TEST(ConfigWritersTest, ASaveNamesTheSettingsThatWaitForARestart) {
  const bool bgpAtStart = config::Defaults().BGP.Enabled;
  ASSERT_FALSE(bgpAtStart);

  {
    SCOPED_TRACE("PUT /api/v1/config");
    Node node;
    node.f.cfg->SetupComplete = true;
    node.start(kFile);
    http::Client client;
    auto now = node.put(client, R"({"Detection":{"PacketRateZ":6.5}})");
    ASSERT_EQ(now.StatusCode, 200) << now.Body;
    EXPECT_EQ(now.Body, R"({"message":"Configuration saved. The changes are in force.","restart_required":false})");
    EXPECT_EQ(restartNote(node), "");

    auto later = node.put(client, R"({"BGP":{"Enabled":true},"Webhooks":{"MaxRetries":7}})");
    ASSERT_EQ(later.StatusCode, 200) << later.Body;
    EXPECT_EQ(later.Body,
              R"({"message":"Configuration saved. Restart the node for these settings to take effect: bgp.enabled",)"
              R"("restart_required":true,"restart_settings":["bgp.enabled"]})");
    EXPECT_EQ(restartNote(node), "bgp.enabled");
    // An immediate save afterwards needs no restart of its own; the note
    // stays until the restart.
    auto again = node.put(client, R"({"Detection":{"PacketRateZ":5.5}})");
    EXPECT_NE(again.Body.find("\"restart_required\":false"), std::string::npos) << again.Body;
    EXPECT_EQ(restartNote(node), "bgp.enabled");

    // The restarted node runs on the file: nothing waits.
    Node restarted;
    *restarted.f.cfg = config::Load(node.path, noEnv());
    restarted.start(readFile(node.path));
    EXPECT_TRUE(restarted.f.cfg->BGP.Enabled);
    EXPECT_EQ(restartNote(restarted), "");
  }
  {
    SCOPED_TRACE("configuration editor");
    Node node;
    node.f.cfg->SetupComplete = true;
    node.start(kFile);
    auto [cookie, csrf] = node.editorSession();
    http::Client client;
    const Form unchanged = unchangedEditorForm(*node.f.configAccess().Current(), csrf);
    auto now = node.post(client, "/ui/config", with(unchanged, "detection_z_threshold", "6.5"), cookie);
    EXPECT_EQ(now.Get("Location"), "/ui/config?success=Configuration+saved");
    EXPECT_EQ(node.f.configAccess().Current()->Detection.PacketRateZ, 6.5);
    auto page = node.f.call("GET", "/ui/config", {{"Cookie", cookie}});
    EXPECT_EQ(page.Body.find("restart-banner"), std::string::npos);

    auto later = node.post(client, "/ui/config", with(unchanged, "webhooks_enabled", "on"), cookie);
    EXPECT_EQ(later.Get("Location"), "/ui/config?success=Configuration+saved&restart=required");
    page = node.f.call("GET", "/ui/config", {{"Cookie", cookie}});
    EXPECT_NE(page.Body.find("Restart required for some changes to take effect."), std::string::npos);
    EXPECT_NE(page.Body.find(R"(id="restart-banner-settings" class="font-mono">webhooks.enabled<)"), std::string::npos);
    EXPECT_EQ(restartNote(node), "webhooks.enabled");
  }
  {
    SCOPED_TRACE("setup wizard");
    Node node;
    node.f.cfg->Edge.Name = "edge-default";  // the wizard is required
    node.start("");
    http::Client client;
    Form form{{"edge_name", "edge-ams1"},
              {"bgp_enabled", "on"},
              {"bgp_asn", "65001"},
              {"bgp_router_id", "192.0.2.1"},
              {"bgp_neighbors", "192.0.2.2"},
              {"current_password", kAdminPassword},
              {"admin_password", "new-admin-password"}};
    // The other switches as the node runs them.
    const config::Config d = *node.f.configAccess().Current();
    if (d.IPFIX.Enabled) form.emplace_back("ipfix_enabled", "on");
    if (d.Detection.Enabled) form.emplace_back("detection_enabled", "on");
    if (d.Detection.AutoMitigate) form.emplace_back("auto_mitigate", "on");
    auto r = node.post(client, "/setup", form);
    ASSERT_EQ(r.StatusCode, 302) << r.Body;
    EXPECT_EQ(r.Get("Location"), "/ui/dashboard");
    // The wizard sets the region (empty here) with the name.
    EXPECT_EQ(restartNote(node), "edge.name, edge.region, bgp.enabled, bgp.local_asn, bgp.router_id, bgp.neighbors");
  }
}

}  // namespace
}  // namespace torvane::api
