// The node's three writers of its configuration file (PUT /api/v1/config,
// the console's configuration editor and its setup wizard) over real HTTP
// on loopback, against one server and a real file.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../web/form_body.h"
#include "api_fixture.h"
#include "config/loader.h"
#include "config/save_path.h"
#include "storage/network_prefixes_db.h"
#include "tcp_listener.h"
#include "web/config_editor.h"
#include "web/format.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using ::torvane::testing::Form;

constexpr char kAdminPassword[] = "initial-pass-123";

// One node's REST API and console sharing `file` as their save path.
struct Node {
  APIFixture f;
  storage::NetworkPrefixDBStore networks{*f.db};
  std::string path = f.tmp.file("config.yaml");
  std::string key;
  // The environment the node loaded its configuration with.
  config::LoadOptions env = testing::NoEnvironment();

  void start(const std::string& fileText, config::SavePath::Hooks hooks = {}) {
    std::ofstream(path) << fileText;
    f.users->CreateDefaultAdmin("admin", kAdminPassword);
    key = f.addKey("admin");
    auto file = std::make_shared<config::SavePath>(path, f.configAccess().Update, logging::Logger::Nop(), hooks,
                                                   config::RealWriteSeams(), env);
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
  config::Config written = config::Load(node.path, testing::NoEnvironment());
  EXPECT_EQ(written.Edge.Region, "from-editor");
  EXPECT_EQ(written.Detection.PacketRateZ, 6.5);
  EXPECT_NE(testing::ReadFileText(node.path).find("kept: yes"), std::string::npos);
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
         EXPECT_EQ(testing::ReadFileText(node.path), kFile);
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
         EXPECT_EQ(testing::ReadFileText(node.path), kFile);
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
         EXPECT_EQ(testing::ReadFileText(node.path), "");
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
           config::Load(path, testing::NoEnvironment());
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
  const base::Json view = web::ConfigFormView(config::Masked(running));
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
    *restarted.f.cfg = config::Load(node.path, testing::NoEnvironment());
    restarted.start(testing::ReadFileText(node.path));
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

// A node whose secrets are set: the Redis password, the AI key, and URL
// settings that carry a password and a token.
constexpr char kSecretsFile[] =
    "setup_complete: true\n"
    "edge:\n  name: edge-test\n  public_addr: \"https://edge:edgepw77@edge.example:8443/?token=edgetok55\"\n"
    "redis:\n  host: redis.internal\n  port: 6379\n  password: redis-secret\n"
    "signatures:\n  ai_api_key: ai-secret\n"
    "  ai_base_url: \"https://ai-user:aipw88@ai.example/v1?key=aikey99\"\n";

// GET /api/v1/config shows no secret, to a viewer least of all, and its
// masked body posted back changes nothing.
TEST(ConfigWritersTest, TheShownConfigurationHidesSecretsAndPostedBackKeepsThem) {
  Node node;
  *node.f.cfg = config::LoadText(kSecretsFile, testing::NoEnvironment());
  node.start(kSecretsFile);
  const config::Config stored = *node.f.configAccess().Current();
  http::Client client;

  auto shown = node.f.call("GET", "/api/v1/config", APIFixture::bearer(node.f.addKey("viewer")));
  ASSERT_EQ(shown.StatusCode, 200) << shown.Body;
  for (const char* secret : {"redis-secret", "ai-secret", "edgepw77", "edgetok55", "aipw88", "aikey99"})
    EXPECT_EQ(shown.Body.find(secret), std::string::npos) << secret << " in " << shown.Body;
  auto json = base::Json::parse(shown.Body);
  EXPECT_EQ(json["Edge"]["PublicAddr"], "https://***@edge.example:8443/?token=***");
  EXPECT_EQ(json["Signatures"]["AIBaseURL"], "https://***@ai.example/v1?key=***");
  EXPECT_EQ(json["Redis"]["Password"], "********");

  // A save that moves nothing keeps every secret, in the record and the file.
  json["Edge"]["Region"] = "eu-west";
  auto r = node.put(client, json.dump());
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  config::Config want = stored;
  want.Edge.Region = "eu-west";
  EXPECT_EQ(*node.f.configAccess().Current(), want);
  config::Config reloaded = config::Load(node.path, testing::NoEnvironment());
  EXPECT_EQ(reloaded.Redis.Password, "redis-secret");
  EXPECT_EQ(reloaded.Signatures.AIAPIKey, "ai-secret");
  EXPECT_EQ(reloaded.Signatures.AIBaseURL, stored.Signatures.AIBaseURL);
  EXPECT_EQ(reloaded.Edge.PublicAddr, stored.Edge.PublicAddr);
}

// A kept secret does not follow a moved endpoint: the save is refused with
// a message asking for it, and neither the record nor the file changes, so
// the next start gives the poster's listener nothing.
TEST(ConfigWritersTest, AMaskedSecretOrURLDoesNotFollowAMovedEndpoint) {
  Node node;
  *node.f.cfg = config::LoadText(kSecretsFile, testing::NoEnvironment());
  node.start(kSecretsFile);
  torvane::testing::TCPListener listener;
  http::Client client;
  const base::Json shown = base::Json::parse(node.f.call("GET", "/api/v1/config", APIFixture::bearer(node.key)).Body);
  auto edited = [&](const std::function<void(base::Json&)>& edit) {
    base::Json j = shown;
    edit(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"redis to a listener, password masked", edited([&](base::Json& j) {
         j["Redis"]["Host"] = "127.0.0.1";
         j["Redis"]["Port"] = listener.port();
       }),
       "redis.password must be entered again"},
      {"redis port, password empty", edited([&](base::Json& j) {
         j["Redis"]["Port"] = listener.port();
         j["Redis"]["Password"] = "";
       }),
       "redis.password must be entered again"},
      {"redis host, password left out",
       R"({"SetupComplete":true,"Edge":{"Name":"edge-test"},"Redis":{"Host":"127.0.0.1"}})",
       "redis.password must be entered again"},
      {"ai base url, key masked", edited([&](base::Json& j) {
         j["Signatures"]["AIBaseURL"] = "http://127.0.0.1:" + std::to_string(listener.port()) + "/v1";
       }),
       "signatures.ai_api_key must be entered again"},
      {"ai provider, key masked", edited([&](base::Json& j) { j["Signatures"]["AIProvider"] = "gemini"; }),
       "signatures.ai_api_key must be entered again"},
      {"masked ai base url to a new host", edited([&](base::Json& j) {
         j["Signatures"]["AIBaseURL"] = "https://***@127.0.0.1:" + std::to_string(listener.port()) + "/v1?key=***";
         j["Signatures"]["AIAPIKey"] = "a-new-key";
       }),
       "Signatures.AIBaseURL: the masked user-info and query values must be entered again"},
      {"masked public address to a new host",
       edited([&](base::Json& j) { j["Edge"]["PublicAddr"] = "https://***@edge.example.net:8443/?token=***"; }),
       "Edge.PublicAddr: the masked user-info and query values must be entered again"},
      {"new user name beside the masked password, new host",
       edited([&](base::Json& j) { j["Edge"]["PublicAddr"] = "https://other:***@edge.example.net:8443/"; }),
       "Edge.PublicAddr: the masked user-info and query values must be entered again"},
  };
  const std::string fileBefore = testing::ReadFileText(node.path);
  const config::Snapshot before = node.f.configAccess().Current();
  for (const auto& c : cases) {
    auto r = node.put(client, c.body);
    EXPECT_EQ(r.StatusCode, 400) << c.name << ": " << r.Body;
    EXPECT_NE(r.Body.find(c.error), std::string::npos) << c.name << ": " << r.Body;
    EXPECT_EQ(*node.f.configAccess().Current(), *before) << c.name;
    EXPECT_EQ(testing::ReadFileText(node.path), fileBefore) << c.name;
  }
  EXPECT_EQ(listener.accepted(), 0);

  // Given again, the secrets go with the move.
  auto moved = node.put(client, edited([&](base::Json& j) {
                          j["Redis"]["Host"] = "127.0.0.1";
                          j["Redis"]["Port"] = listener.port();
                          j["Redis"]["Password"] = "for-this-redis";
                          j["Signatures"]["AIBaseURL"] = "https://ai.example.net/v1";
                          j["Signatures"]["AIAPIKey"] = "for-this-ai";
                        }));
  ASSERT_EQ(moved.StatusCode, 200) << moved.Body;
  const config::Config reloaded = config::Load(node.path, testing::NoEnvironment());
  EXPECT_EQ(reloaded.Redis.Host, "127.0.0.1");
  EXPECT_EQ(reloaded.Redis.Password, "for-this-redis");
  EXPECT_EQ(reloaded.Signatures.AIBaseURL, "https://ai.example.net/v1");
  EXPECT_EQ(reloaded.Signatures.AIAPIKey, "for-this-ai");
}

// Secrets the deployment gives by EDGE_ variables stay out of the file that
// holds empty entries for them: a save writes the file's own value of a
// setting the environment gave and the save leaves as it is.
TEST(ConfigWritersTest, ASaveDoesNotWriteSecretsFromTheEnvironmentIntoTheFile) {
  constexpr char kEnvFile[] =
      "setup_complete: true\n"
      "edge:\n  name: edge-test\n  region: \"\"\n  datacenter: dc-file\n"
      "redis:\n  password: \"\"\n"
      "peer:\n  shared_key: \"\"\n"
      "signatures:\n  ai_api_key: \"\"\n";
  const std::map<std::string, std::string> vars = {{"EDGE_PEER_SHARED_KEY", "env-peer-key"},
                                                   {"EDGE_REDIS_PASSWORD", "env-redis-pw"},
                                                   {"EDGE_SIGNATURES_AI_API_KEY", "env-ai-key"},
                                                   {"EDGE_EDGE_DATACENTER", "env-dc"}};
  config::LoadOptions env;
  env.getenv = [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* name;
    std::string body;  // {} for the shown configuration with the region set
    std::string fileDatacenter;
  } cases[] = {
      {"shown configuration, region set", "", "dc-file"},
      {"region alone", R"({"Edge":{"Region":"eu-west"}})", "dc-file"},
      // A setting the save does change is written as today.
      {"datacenter changed", R"({"Edge":{"Region":"eu-west","Datacenter":"dc2"}})", "dc2"},
  };
  for (const auto& c : cases) {
    Node node;
    node.env = env;
    std::ofstream(node.path) << kEnvFile;
    *node.f.cfg = config::Load(node.path, env);
    ASSERT_EQ(node.f.cfg->Peer.SharedKey, "env-peer-key");
    node.start(kEnvFile);
    http::Client client;
    std::string body = c.body;
    if (body.empty()) {
      auto shown = base::Json::parse(node.f.call("GET", "/api/v1/config", APIFixture::bearer(node.key)).Body);
      shown["Edge"]["Region"] = "eu-west";
      body = shown.dump();
    }
    auto r = node.put(client, body);
    ASSERT_EQ(r.StatusCode, 200) << c.name << ": " << r.Body;
    const std::string text = testing::ReadFileText(node.path);
    for (const char* secret : {"env-peer-key", "env-redis-pw", "env-ai-key", "env-dc"})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret << " in\n" << text;
    YAML::Node file = YAML::Load(text);
    EXPECT_EQ(file["edge"]["region"].as<std::string>(), "eu-west") << c.name;
    EXPECT_EQ(file["peer"]["shared_key"].as<std::string>(), "") << c.name;
    EXPECT_EQ(file["redis"]["password"].as<std::string>(), "") << c.name;
    EXPECT_EQ(file["signatures"]["ai_api_key"].as<std::string>(), "") << c.name;
    EXPECT_EQ(file["edge"]["datacenter"].as<std::string>(), c.fileDatacenter) << c.name;
    // The node keeps running on the environment's values, and starts on them again.
    EXPECT_EQ(node.f.configAccess().Current()->Redis.Password, "env-redis-pw") << c.name;
    EXPECT_EQ(config::Load(node.path, env).Peer.SharedKey, "env-peer-key") << c.name;
  }
}

// An EDGE_ variable for a key the file does not hold has no effect, and a
// save of another setting keeps it so: neither road writes a key it did not
// change, so after a restart the setting is still the one the node ran on.
TEST(ConfigWritersTest, ASaveBesideADormantEnvironmentVariableKeepsItDormant) {
  constexpr char kDormantFile[] =
      "setup_complete: true\n"
      "edge:\n  name: edge-test\n  datacenter: dc1\n";
  config::LoadOptions env;
  env.getenv = [](const std::string& k) -> std::optional<std::string> {
    if (k == "EDGE_EDGE_REGION") return "env-region";
    if (k == "EDGE_API_PORT") return "9999";
    return std::nullopt;
  };
  struct Road {
    const char* name;
    std::function<void(Node&)> saveDatacenter;
  } roads[] = {
      {"PUT of the shown configuration",
       [](Node& node) {
         auto shown = base::Json::parse(node.f.call("GET", "/api/v1/config", APIFixture::bearer(node.key)).Body);
         shown["Edge"]["Datacenter"] = "dc2";
         http::Client client;
         auto r = node.put(client, shown.dump());
         ASSERT_EQ(r.StatusCode, 200) << r.Body;
         EXPECT_EQ(base::Parse(r.Body).value("message", ""), "Configuration saved. The changes are in force.");
       }},
      {"PUT of the datacenter alone",
       [](Node& node) {
         http::Client client;
         auto r = node.put(client, R"({"Edge":{"Datacenter":"dc2"}})");
         ASSERT_EQ(r.StatusCode, 200) << r.Body;
         EXPECT_EQ(base::Parse(r.Body).value("message", ""), "Configuration saved. The changes are in force.");
       }},
      {"configuration editor",
       [](Node& node) {
         auto [cookie, csrf] = node.editorSession();
         http::Client client;
         auto r = node.post(client, "/ui/config",
                            with(unchangedEditorForm(*node.f.configAccess().Current(), csrf), "edge_datacenter", "dc2"),
                            cookie);
         ASSERT_EQ(r.StatusCode, 302) << r.Body;
         EXPECT_EQ(r.Get("Location"), "/ui/config?success=Configuration+saved");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Node node;
    node.env = env;
    std::ofstream(node.path) << kDormantFile;
    *node.f.cfg = config::Load(node.path, env);
    const config::Config ranOn = *node.f.cfg;
    ASSERT_NE(ranOn.Edge.Region, "env-region");
    node.start(kDormantFile);
    road.saveDatacenter(node);

    const std::string text = testing::ReadFileText(node.path);
    EXPECT_EQ(text.find("region"), std::string::npos) << text;
    EXPECT_EQ(text.find("api"), std::string::npos) << text;
    // The restart: the same file, the same environment.
    const config::Config restarted = config::Load(node.path, env);
    EXPECT_EQ(restarted.Edge.Datacenter, "dc2");
    EXPECT_EQ(restarted.Edge.Region, ranOn.Edge.Region);
    EXPECT_EQ(restarted.API.Port, ranOn.API.Port);
    config::Config want = ranOn;
    want.Edge.Datacenter = "dc2";
    EXPECT_EQ(restarted, want);
  }
}

// The two roads an operator saves settings by, each given the region to
// change: a PUT of the shown configuration, and the editor's page posted
// back.
struct SaveRoad {
  const char* name;
  std::function<http::Response(Node&, const std::function<void(base::Json&)>&, const std::string& field,
                               const std::string& value)>
      save;
};
const std::vector<SaveRoad>& saveRoads() {
  static const std::vector<SaveRoad> roads = {
      {"PUT of the shown configuration",
       [](Node& node, const std::function<void(base::Json&)>& edit, const std::string&, const std::string&) {
         auto shown = base::Json::parse(node.f.call("GET", "/api/v1/config", APIFixture::bearer(node.key)).Body);
         edit(shown);
         http::Client client;
         return node.put(client, shown.dump());
       }},
      {"configuration editor",
       [](Node& node, const std::function<void(base::Json&)>&, const std::string& field, const std::string& value) {
         auto [cookie, csrf] = node.editorSession();
         http::Client client;
         return node.post(client, "/ui/config",
                          with(unchangedEditorForm(*node.f.configAccess().Current(), csrf), field, value), cookie);
       }},
  };
  return roads;
}

// A save changes the lines of the settings it moves and keeps the rest of
// the operator's file: comments, blank lines and order.
TEST(ConfigWritersTest, ASaveKeepsTheFilesCommentsAndLayout) {
  constexpr char kCommented[] =
      "# Varnholt Torvane edge node, written by hand\n"
      "setup_complete: true   # the wizard ran\n"
      "\n"
      "edge:\n"
      "  # what the dashboard shows\n"
      "  name: edge-test\n"
      "  region: eu-old    # where the edge stands\n"
      "  datacenter: dc1\n"
      "\n"
      "custom:\n"
      "  kept: yes   # a key no release reads\n";
  std::string want = kCommented;
  want.replace(want.find("eu-old"), 6, "\"eu-west\"");
  for (const auto& road : saveRoads()) {
    SCOPED_TRACE(road.name);
    Node node;
    *node.f.cfg = config::LoadText(kCommented, testing::NoEnvironment());
    node.start(kCommented);
    auto r = road.save(
        node, [](base::Json& j) { j["Edge"]["Region"] = "eu-west"; }, "edge_region", "eu-west");
    ASSERT_LT(r.StatusCode, 400) << r.Body;
    EXPECT_EQ(node.f.configAccess().Current()->Edge.Region, "eu-west");
    EXPECT_EQ(testing::ReadFileText(node.path), want);
  }
}

// The file the node ran on was removed: a save writes no file holding only
// its own keys (at the next start every other setting would fall to its
// default); it is refused, naming the file, and publishes nothing.
TEST(ConfigWritersTest, ASaveWithTheFileRemovedIsRefusedAndWritesNothing) {
  for (const auto& road : saveRoads()) {
    SCOPED_TRACE(road.name);
    Node node;
    *node.f.cfg = config::LoadText(kFile, testing::NoEnvironment());
    node.start(kFile);
    const config::Config before = *node.f.configAccess().Current();
    std::filesystem::remove(node.path);
    auto r = road.save(
        node, [](base::Json& j) { j["Edge"]["Region"] = "eu-west"; }, "edge_region", "eu-west");
    if (r.StatusCode == 302) {
      EXPECT_NE(r.Get("Location").find("/ui/config?error="), std::string::npos) << r.Get("Location");
    } else {
      EXPECT_EQ(r.StatusCode, 500) << r.Body;
      EXPECT_NE(r.Body.find(node.path), std::string::npos) << r.Body;
    }
    EXPECT_FALSE(std::filesystem::exists(node.path));
    EXPECT_EQ(*node.f.configAccess().Current(), before) << "a refused save published";
    const auto lines = node.f.log.with("Failed to read config file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(node.path + " no longer exists"), std::string::npos) << lines[0];
  }
}

// A masked address whose user name alone was edited keeps the stored
// password for the same address: the literal mask is never written.
TEST(ConfigWritersTest, ANewUserNameBesideAMaskedPasswordKeepsTheStoredPassword) {
  for (const auto& road : saveRoads()) {
    SCOPED_TRACE(road.name);
    Node node;
    *node.f.cfg = config::LoadText(kSecretsFile, testing::NoEnvironment());
    node.start(kSecretsFile);
    const std::string posted = "https://other:***@edge.example:8443/?token=***";
    auto r = road.save(
        node, [&](base::Json& j) { j["Edge"]["PublicAddr"] = posted; }, "edge_public_addr", posted);
    ASSERT_LT(r.StatusCode, 400) << r.Body;
    if (r.StatusCode == 302) EXPECT_EQ(r.Get("Location").rfind("/ui/config?success=Configuration+saved", 0), 0u);
    const std::string want = "https://other:edgepw77@edge.example:8443/?token=edgetok55";
    EXPECT_EQ(node.f.configAccess().Current()->Edge.PublicAddr, want);
    EXPECT_EQ(config::Load(node.path, testing::NoEnvironment()).Edge.PublicAddr, want);
    EXPECT_EQ(testing::ReadFileText(node.path).find("***"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvane::api
