// The setup wizard and the configuration editor over real HTTP on
// loopback, through the console's router, with a real SQLite file and a
// real configuration file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "form_body.h"
#include "config/loader.h"
#include "config/store.h"
#include "http/client.h"
#include "router_server.h"
#include "storage/database.h"
#include "storage/network_prefixes_db.h"
#include "storage/setup_state_db.h"
#include "storage/users_db.h"
#include "tcp_listener.h"
#include "temp_dir.h"
#include "web/console.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;
using torvane::testing::TempDir;

constexpr char kInitialPassword[] = "initial-pass-123";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using torvane::testing::Form;
std::string body(const Form& f) { return torvane::testing::FormBody(f); }

Form set(Form f, const std::string& name, const std::string& value) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == name; });
  f.emplace_back(name, value);
  return f;
}

// One console on its own database and configuration file.
class Console {
 public:
  // `configText` is written to the configuration file first unless empty;
  // an empty `configPath` runs without a file.
  Console(TempDir& tmp, config::Config cfg, std::string configPath)
      : db_(tmp.file("node.db")), users_(db_), prefixes_(db_), setupState_(db_), store_(std::move(cfg)) {
    users_.CreateDefaultAdmin("admin", kInitialPassword);
    Settings settings;
    settings.configPath = std::move(configPath);
    settings.sessionKey = std::string(32, 'k');
    settings.mode = "standalone";
    node::Components deps;
    deps.storage.userStore = &users_;
    deps.storage.networkPrefixStore = &prefixes_;
    deps.storage.setupStateStore = &setupState_;
    handler_ = std::make_unique<WebConsole>(logging::Logger::Nop(), ConfigSource::Of(store_), settings, deps);
    handler_->RegisterRoutes(router_);
    server_ = std::make_unique<torvane::testing::RouterServer>(router_);
  }

  http::Response get(const std::string& path, const std::string& cookie = "") {
    http::Request r;
    r.URL = server_->url(path);
    r.Timeout = 30s;
    if (!cookie.empty()) r.Header.emplace_back("Cookie", cookie);
    return client_.Do(r);
  }

  http::Response post(const std::string& path, const std::string& form, const std::string& cookie = "",
                      const std::string& origin = "") {
    http::Request r;
    r.Method = "POST";
    r.URL = server_->url(path);
    r.Timeout = 30s;
    r.Body = form;
    r.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!origin.empty()) r.Header.emplace_back("Origin", origin);
    if (!cookie.empty()) r.Header.emplace_back("Cookie", cookie);
    return client_.Do(r);
  }

  // A session of a user with that role, and its CSRF token.
  std::pair<std::string, std::string> session(const std::string& role) {
    models::User u;
    u.ID = "user-" + role;
    u.Username = role + "-user";
    u.PasswordHash = storage::UserDBStore::HashPassword("password-" + role);
    u.Role = role;
    u.Active = true;
    users_.Save(u);
    std::string token = handler_->SessionChecker().CreateSessionToken(u.ID, u.Username, u.Role);
    return {std::string(kSessionCookieName) + "=" + token, handler_->CSRFToken(token)};
  }

  bool passwordIs(const std::string& pw) { return users_.ValidateCredentials("admin", pw).has_value(); }

  config::Store& store() { return store_; }
  storage::NetworkPrefixDBStore& prefixes() { return prefixes_; }
  storage::SetupStateDBStore& setupState() { return setupState_; }
  WebConsole& handler() { return *handler_; }

 private:
  storage::Database db_;
  storage::UserDBStore users_;
  storage::NetworkPrefixDBStore prefixes_;
  storage::SetupStateDBStore setupState_;
  config::Store store_;
  std::unique_ptr<WebConsole> handler_;
  http::Router router_;
  std::unique_ptr<torvane::testing::RouterServer> server_;
  http::Client client_;
};

Form wizardForm(const std::string& current) {
  return {{"edge_name", "edge-ams1"},
          {"region", "eu-west"},
          {"datacenter", "ams"},
          {"bgp_enabled", "on"},
          {"bgp_asn", "65001"},
          {"bgp_router_id", "192.0.2.10"},
          {"bgp_neighbors", "192.0.2.1, 192.0.2.2"},
          {"bgp_hold_time", "90"},
          {"ipfix_listen_addr", ":2066"},
          {"ipfix_sampling_rate", "1000"},
          {"ipfix_our_interfaces", "522, x, 7"},
          {"network_prefixes[]", "198.51.100.0/24"},
          {"network_prefixes[]", ""},
          {"current_password", current},
          {"admin_password", "new-admin-password"}};
}

TEST(SetupWizardHTTPTest, GateSendsEveryConsolePageToTheWizardButLeavesStaticFilesAlone) {
  TempDir tmp;
  Console node(tmp, config::Defaults(), tmp.file("config.yaml"));
  for (const char* path : {"/ui/dashboard", "/", "/login", "/ui/config", "/htmx/stats", "/no/such/page"}) {
    auto r = node.get(path);
    EXPECT_EQ(r.StatusCode, 302) << path;
    EXPECT_EQ(r.Get("Location"), "/setup") << path;
  }
  EXPECT_EQ(node.get("/static/js/setup.js").StatusCode, 200);
  auto page = node.get("/setup");
  EXPECT_EQ(page.StatusCode, 200);
  EXPECT_NE(page.Body.find("id=\"setup-form\""), std::string::npos);
  EXPECT_NE(page.Body.find("name=\"current_password\""), std::string::npos);
}

TEST(SetupWizardHTTPTest, SavesNothingWithoutTheCurrentAdminPassword) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, "redis:\n  host: redis.example\n");
  Console node(tmp, config::Defaults(), path);
  const auto before = node.store().Current();

  struct Case {
    const char* name;
    Form form;
    std::string origin;
    int status;
  } cases[] = {
      {"no current password", set(wizardForm(""), "current_password", ""), "", 403},
      {"wrong current password", wizardForm("not-the-password"), "", 403},
      {"cross-site origin", wizardForm(kInitialPassword), "http://evil.example", 403},
      // Detection needs the collector: a file the next start could not load.
      {"answers the loader refuses", set(wizardForm(kInitialPassword), "detection_enabled", "on"), "", 400},
      // bcrypt reads at most 72 bytes: the password cannot be set, so
      // nothing is.
      {"password the store refuses", set(wizardForm(kInitialPassword), "admin_password", std::string(100, 'p')), "",
       400},
  };
  for (const auto& c : cases) {
    auto r = node.post("/setup", body(c.form), "", c.origin);
    EXPECT_EQ(r.StatusCode, c.status) << c.name;
    EXPECT_EQ(node.store().Current(), before) << c.name;
    EXPECT_EQ(readFile(path), "redis:\n  host: redis.example\n") << c.name;
    EXPECT_TRUE(node.passwordIs(kInitialPassword)) << c.name;
    EXPECT_TRUE(node.prefixes().List().empty()) << c.name;
    EXPECT_FALSE(node.setupState().IsSetupComplete()) << c.name;
    EXPECT_EQ(node.get("/ui/dashboard").Get("Location"), "/setup") << c.name;
  }
  auto refused = node.post("/setup", body(wizardForm("not-the-password")));
  EXPECT_NE(refused.Body.find("The current admin password is not correct."), std::string::npos);
  auto invalid = node.post("/setup", body(set(wizardForm(kInitialPassword), "detection_enabled", "on")));
  EXPECT_NE(invalid.Body.find("detection.enabled requires ipfix.enabled"), std::string::npos);
}

TEST(SetupWizardHTTPTest, ASaveAppliesStoresWritesAndLatches) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, "# node settings\nredis:\n  host: redis.example\nedge: just-text\n");
  {
    Console node(tmp, config::Defaults(), path);
    auto r = node.post("/setup", body(wizardForm(kInitialPassword)));
    ASSERT_EQ(r.StatusCode, 302) << r.Body;
    EXPECT_EQ(r.Get("Location"), "/ui/dashboard");

    auto cfg = node.store().Current();
    EXPECT_TRUE(cfg->SetupComplete);
    EXPECT_EQ(cfg->Edge.Name, "edge-ams1");
    EXPECT_EQ(cfg->BGP.LocalASN, 65001u);
    EXPECT_EQ(cfg->IPFIX.OurInterfaces, (std::vector<uint32_t>{522, 7}));
    EXPECT_TRUE(node.passwordIs("new-admin-password"));
    EXPECT_FALSE(node.passwordIs(kInitialPassword));
    auto stored = node.prefixes().List();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Prefix, "198.51.100.0/24");
    EXPECT_EQ(stored[0].Description, "Added during setup");
    EXPECT_TRUE(node.setupState().IsSetupComplete());

    YAML::Node file = YAML::LoadFile(path);
    EXPECT_TRUE(file["setup_complete"].as<bool>());
    EXPECT_EQ(file["redis"]["host"].as<std::string>(), "redis.example");
    EXPECT_EQ(file["edge"]["name"].as<std::string>(), "edge-ams1");
    EXPECT_EQ(file["bgp"]["neighbors"].size(), 2u);
    EXPECT_EQ(readFile(path).find("# node settings"), std::string::npos);

    // The gate is off: the console asks for a login, the wizard is gone.
    EXPECT_EQ(node.get("/ui/dashboard").Get("Location"), "/login");
    EXPECT_EQ(node.get("/setup").Get("Location"), "/ui/dashboard");
    auto again = node.post("/setup", body(set(wizardForm("new-admin-password"), "edge_name", "other")));
    EXPECT_EQ(again.Get("Location"), "/ui/dashboard");
    EXPECT_EQ(node.store().Current()->Edge.Name, "edge-ams1");

    // A later change of the record (as a REST update may make) does not
    // reopen the wizard.
    node.store().Update([](config::Config& c) {
      c.SetupComplete = false;
      c.Edge.Name = "edge-default";
    });
    EXPECT_EQ(node.get("/ui/dashboard").Get("Location"), "/login");
  }
  // Nor does a start on the defaults (no configuration file).
  Console restarted(tmp, config::Defaults(), "");
  EXPECT_EQ(restarted.get("/ui/dashboard").Get("Location"), "/login");
  EXPECT_EQ(restarted.get("/setup").Get("Location"), "/ui/dashboard");
}

TEST(SetupWizardHTTPTest, WithoutAConfigurationFileTheAnswersHoldUntilTheProcessEnds) {
  TempDir tmp;
  {
    Console node(tmp, config::Defaults(), "");
    auto r = node.post("/setup", body(wizardForm(kInitialPassword)));
    EXPECT_EQ(r.StatusCode, 500);
    EXPECT_EQ(r.Body, "Failed to save configuration: no config file path configured");
    EXPECT_EQ(node.store().Current()->Edge.Name, "edge-ams1");
    EXPECT_TRUE(node.passwordIs("new-admin-password"));
    EXPECT_EQ(node.get("/ui/dashboard").Get("Location"), "/login");
    EXPECT_FALSE(node.setupState().IsSetupComplete());
  }
  // The next start is on the defaults again and asks for the wizard; the
  // new password is the current one now.
  Console restarted(tmp, config::Defaults(), "");
  EXPECT_EQ(restarted.get("/ui/dashboard").Get("Location"), "/setup");
}

TEST(SetupWizardHTTPTest, AFileThatIsNotAMappingIsRefusedNotReplaced) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, "- one\n- two\n");
  Console node(tmp, config::Defaults(), path);
  auto r = node.post("/setup", body(wizardForm(kInitialPassword)));
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body.rfind("Failed to save configuration: failed to read config file: ", 0), 0u) << r.Body;
  EXPECT_EQ(readFile(path), "- one\n- two\n");
  EXPECT_FALSE(node.setupState().IsSetupComplete());
}

// ---- the configuration editor --------------------------------------------------

// A file as the loader reads it, with no EDGE_ variable set.
config::LoadOptions noEnv() {
  config::LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

config::Config setUp() {
  config::Config c;
  c.SetupComplete = true;
  c.Edge.Name = "edge-ams1";
  c.Redis.Password = "redis-secret";
  c.Signatures.AIAPIKey = "ai-secret";
  return c;
}

constexpr char kEditorFile[] =
    "setup_complete: true\n"
    "edge:\n  name: edge-ams1\n"
    "redis:\n  password: redis-secret\n"
    "signatures:\n  ai_api_key: ai-secret\n"
    "detection:\n  baseline_alpha: 0.2\n"
    "logging:\n  file: /var/log/torvane.log\n"
    "custom:\n  kept: [1, 2]\n";

// The form a browser posts from the page as served, nothing changed: every
// named input with its value (checked boxes only), and each select's chosen
// option.
Form pageForm(Console& node, const std::string& cookie, const std::string& csrf) {
  auto page = node.get("/ui/config", cookie);
  EXPECT_EQ(page.StatusCode, 200);
  const std::string& html = page.Body;
  Form f;
  static const std::regex kInput(R"(<input ([^>]*)>)");
  static const std::regex kName(R"re(name="([^"]*)")re");
  static const std::regex kType(R"re(type="([^"]*)")re");
  static const std::regex kValue(R"re(value="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kInput); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1];
    std::smatch name, type, value;
    if (!std::regex_search(attrs, name, kName)) continue;
    std::regex_search(attrs, type, kType);
    const bool hasValue = std::regex_search(attrs, value, kValue);
    if (type[1] == "checkbox") {
      if (attrs.find(" checked") != std::string::npos) f.emplace_back(name[1], "on");
      continue;
    }
    f.emplace_back(name[1], hasValue ? testing::UnescapeHTML(value[1]) : "");
  }
  static const std::regex kSelect(R"re(<select [^>]*name="([^"]*)"[^>]*>([\s\S]*?)</select>)re");
  static const std::regex kSelected(R"re(<option value="([^"]*)" selected>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kSelect); it != std::sregex_iterator(); ++it) {
    const std::string options = (*it)[2];
    std::smatch chosen;
    if (std::regex_search(options, chosen, kSelected)) f.emplace_back((*it)[1], testing::UnescapeHTML(chosen[1]));
  }
  auto token = std::find_if(f.begin(), f.end(), [](const auto& kv) { return kv.first == "csrf_token"; });
  EXPECT_TRUE(token != f.end() && token->second == csrf) << "the page carries the session's CSRF token";
  return f;
}

TEST(ConfigEditorHTTPTest, UnchangedPageKeepsSecretsAndTheFileKeepsKeysTheFormLacks) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");

  auto page = node.get("/ui/config", cookie);
  ASSERT_EQ(page.StatusCode, 200);
  EXPECT_EQ(page.Body.find("redis-secret"), std::string::npos);
  EXPECT_EQ(page.Body.find("ai-secret"), std::string::npos);
  EXPECT_NE(page.Body.find("value=\"********\""), std::string::npos);

  int publications = 0;
  auto sub = node.store().Subscribe([&](const config::Config&, const config::Snapshot&) { ++publications; });
  auto r = node.post("/ui/config", body(pageForm(node, cookie, csrf)), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  EXPECT_EQ(r.Get("Location"), "/ui/config?success=Configuration+saved");
  EXPECT_EQ(publications, 1);
  EXPECT_EQ(*node.store().Current(), setUp());

  // Nothing changed, so the file is as it was: no key it did not hold is
  // added, and the keys the form lacks stay.
  EXPECT_EQ(readFile(path), kEditorFile);

  // A change writes that setting and leaves every other key as the file has it.
  r = node.post("/ui/config", body(set(pageForm(node, cookie, csrf), "edge_region", "eu-west")), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  YAML::Node file = YAML::LoadFile(path);
  EXPECT_EQ(file["edge"]["region"].as<std::string>(), "eu-west");
  EXPECT_EQ(file["redis"]["password"].as<std::string>(), "redis-secret");
  EXPECT_EQ(file["signatures"]["ai_api_key"].as<std::string>(), "ai-secret");
  EXPECT_EQ(file["detection"]["baseline_alpha"].as<double>(), 0.2);
  EXPECT_EQ(file["logging"]["file"].as<std::string>(), "/var/log/torvane.log");
  EXPECT_EQ(file["custom"]["kept"].size(), 2u);
  EXPECT_EQ(file["edge"]["name"].as<std::string>(), "edge-ams1");
  EXPECT_FALSE(file["api"]);
}

// A file whose numbers have more decimals than a step of the form would
// show: the page shows each as held, in an input that takes any value, and
// posted back unchanged the file stays byte for byte what it was.
TEST(ConfigEditorHTTPTest, NumbersAreShownAsHeldAndAnUnchangedSaveLeavesTheFile) {
  constexpr char kFile[] =
      "# thresholds tuned by hand\n"
      "setup_complete: true\n"
      "edge:\n  name: edge-ams1\n  latitude: 52.520008\n  longitude: 13.404954\n"
      "detection:\n  packet_rate_z: 3.25\n  fast_detect_multiplier: 2.75\n"
      "custom:\n  kept: [1, 2]\n";
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kFile);
  Console node(tmp, config::LoadText(kFile, noEnv()), path);
  auto [cookie, csrf] = node.session("admin");

  const std::string html = node.get("/ui/config", cookie).Body;
  for (const auto& [field, value] : {std::pair{"detection_z_threshold", "3.25"},
                                     {"detection_fast_multiplier", "2.75"},
                                     {"edge_latitude", "52.520008"},
                                     {"edge_longitude", "13.404954"}}) {
    std::smatch input;
    ASSERT_TRUE(std::regex_search(html, input, std::regex(std::string("<input id=\"") + field + "\"[^>]*>"))) << field;
    EXPECT_NE(input[0].str().find(std::string("value=\"") + value + "\""), std::string::npos) << input[0];
    EXPECT_NE(input[0].str().find("step=\"any\""), std::string::npos) << input[0];
  }

  const config::Config before = *node.store().Current();
  auto r = node.post("/ui/config", body(pageForm(node, cookie, csrf)), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  EXPECT_EQ(r.Get("Location"), "/ui/config?success=Configuration+saved");
  EXPECT_EQ(readFile(path), kFile);
  EXPECT_EQ(*node.store().Current(), before);
  EXPECT_EQ(node.store().Current()->Detection.PacketRateZ, 3.25);
  EXPECT_EQ(node.store().Current()->Detection.FastDetectMultiplier, 2.75);
  EXPECT_EQ(node.store().Current()->Edge.Latitude, 52.520008);
}

// A number the editor cannot apply refuses the save with the setting named,
// where it was once left as it stood under "Configuration saved"; a value
// the page showed, posted back, is no change (the unchanged save above).
TEST(ConfigEditorHTTPTest, ANumberTheEditorCannotApplyRefusesTheSave) {
  constexpr char kFile[] = "setup_complete: true\nedge:\n  name: edge-ams1\ndetection:\n  packet_rate_z: 3.25\n";
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kFile);
  Console node(tmp, config::LoadText(kFile, noEnv()), path);
  auto [cookie, csrf] = node.session("admin");
  const config::Config before = *node.store().Current();
  struct Case {
    const char* field;
    const char* value;
    const char* message;
  } cases[] = {
      {"detection_z_threshold", "-3", "detection.packet_rate_z: &quot;-3&quot; is not a number above 0"},
      {"detection_z_threshold", "0", "detection.packet_rate_z: &quot;0&quot; is not a number above 0"},
      {"detection_z_threshold", "high", "detection.packet_rate_z: &quot;high&quot; is not a number above 0"},
      {"detection_window", "0", "detection.aggregation_window: &quot;0&quot; is not a number above 0"},
      {"bgp_hold_time", "2", "bgp.hold_time: &quot;2&quot; is not a number of 3 or more"},
      {"ipfix_sampling_rate", "4294967296",
       "ipfix.sampling_rate: &quot;4294967296&quot; is not a number the setting can hold"},
      {"webhooks_max_retries", "many", "webhooks.max_retries: &quot;many&quot; is not a number the setting can hold"},
      {"ipfix_our_interfaces", "x, y", "ipfix.our_interfaces: &quot;x, y&quot; is not a list of interface numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    auto r = node.post("/ui/config", body(set(pageForm(node, cookie, csrf), c.field, c.value)), cookie);
    ASSERT_EQ(r.StatusCode, 200) << r.Body.substr(0, 2000);
    EXPECT_NE(r.Body.find(c.message), std::string::npos) << r.Body;
    EXPECT_EQ(readFile(path), kFile);
    EXPECT_EQ(*node.store().Current(), before);
  }
}

// The edge's public address may carry a password and a token for the
// requests the node makes: the page shows it masked to every role, as the
// REST configuration does, and the masked form posted back keeps it.
constexpr char kAddressFile[] =
    "setup_complete: true\n"
    "edge:\n  name: edge-ams1\n  public_addr: \"https://edge:edgepw77@edge.example:8443/?token=edgetok55\"\n"
    "signatures:\n  ai_base_url: \"https://ai-user:aipw88@ai.example/v1?key=aikey99\"\n";

TEST(ConfigEditorHTTPTest, EveryRoleSeesTheURLSettingsMasked) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kAddressFile);
  Console node(tmp, config::LoadText(kAddressFile, noEnv()), path);
  for (const char* role : {"viewer", "operator", "admin"}) {
    auto [cookie, csrf] = node.session(role);
    auto page = node.get("/ui/config", cookie);
    ASSERT_EQ(page.StatusCode, 200) << role;
    for (const char* secret : {"edgepw77", "edgetok55", "aipw88", "aikey99"})
      EXPECT_EQ(page.Body.find(secret), std::string::npos) << role << ": " << secret;
    EXPECT_NE(page.Body.find("value=\"https://***@edge.example:8443/?token=***\""), std::string::npos) << role;
  }
}

TEST(ConfigEditorHTTPTest, AMaskedAddressPostedBackKeepsTheStoredOne) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kAddressFile);
  Console node(tmp, config::LoadText(kAddressFile, noEnv()), path);
  const std::string stored = node.store().Current()->Edge.PublicAddr;
  auto [cookie, csrf] = node.session("admin");
  const Form unchanged = pageForm(node, cookie, csrf);

  // Masks that point elsewhere hide credentials given for this address alone.
  auto r = node.post("/ui/config",
                     body(set(unchanged, "edge_public_addr", "https://***@edge.example.net:8443/?token=***")), cookie);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_NE(r.Body.find("edge.public_addr: the masked user-info and query values must be entered again when the "
                        "address changes"),
            std::string::npos)
      << r.Body;
  EXPECT_EQ(readFile(path), kAddressFile);
  EXPECT_EQ(node.store().Current()->Edge.PublicAddr, stored);

  // Posted back masked beside a change, the address stays the stored one.
  r = node.post("/ui/config", body(set(unchanged, "edge_region", "eu-west")), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  EXPECT_EQ(r.Get("Location").rfind("/ui/config?success=Configuration+saved", 0), 0u);
  EXPECT_EQ(node.store().Current()->Edge.PublicAddr, stored);
  EXPECT_EQ(node.store().Current()->Edge.Region, "eu-west");
  YAML::Node file = YAML::LoadFile(path);
  EXPECT_EQ(file["edge"]["public_addr"].as<std::string>(), stored);
  EXPECT_EQ(file["signatures"]["ai_base_url"].as<std::string>(), node.store().Current()->Signatures.AIBaseURL);

  // Typed in anew, the address is what was typed.
  r = node.post("/ui/config", body(set(unchanged, "edge_public_addr", "https://edge.example.net:8443/")), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  EXPECT_EQ(node.store().Current()->Edge.PublicAddr, "https://edge.example.net:8443/");
  EXPECT_EQ(YAML::LoadFile(path)["edge"]["public_addr"].as<std::string>(), "https://edge.example.net:8443/");
}

TEST(ConfigEditorHTTPTest, AChangeIsPublishedWrittenAndAsksForARestartWhenNeeded) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");

  Form f = pageForm(node, cookie, csrf);
  f = set(f, "api_port", "8081");
  f = set(f, "detection_fast_detect", "on");
  f = set(f, "redis_password", "new-redis-secret");
  f = set(f, "edge_region", "<b>\"eu\"</b>");
  auto r = node.post("/ui/config", body(f), cookie);
  ASSERT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.Get("Location"), "/ui/config?success=Configuration+saved&restart=required");
  auto cfg = node.store().Current();
  EXPECT_EQ(cfg->API.Port, 8081);
  EXPECT_TRUE(cfg->Detection.FastDetectEnabled);
  EXPECT_EQ(cfg->Redis.Password, "new-redis-secret");
  YAML::Node file = YAML::LoadFile(path);
  EXPECT_EQ(file["api"]["port"].as<int>(), 8081);
  EXPECT_TRUE(file["detection"]["fast_detect_enabled"].as<bool>());
  EXPECT_EQ(file["redis"]["password"].as<std::string>(), "new-redis-secret");

  // The banner names what waits for the restart, whatever the address says.
  auto page = node.get("/ui/config", cookie);
  EXPECT_NE(page.Body.find("Restart required for some changes to take effect."), std::string::npos);
  EXPECT_NE(page.Body.find("edge.region, redis.password, api.port"), std::string::npos);
  // Posted text is shown escaped.
  EXPECT_NE(page.Body.find("&lt;b&gt;&quot;eu&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.Body.find("<b>\"eu\"</b>"), std::string::npos);
}

TEST(ConfigEditorHTTPTest, RefusedFormsShowTheirMessagesAndChangeNothing) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");
  const Form unchanged = pageForm(node, cookie, csrf);

  struct Case {
    const char* name;
    Form form;
    std::vector<std::string> messages;
  } cases[] = {
      {"port and name",
       set(set(unchanged, "api_port", "70000"), "edge_name", ""),
       {"Edge name is required", "API port must be between 1 and 65535"}},
      {"window", set(unchanged, "detection_window", "-5"), {"Aggregation window must be a positive integer"}},
      {"database file",
       set(unchanged, "database_path", "/tmp/elsewhere.db"),
       {"Database path can only be changed in the configuration file"}},
      {"service name",
       set(unchanged, "update_service_name", "sshd"),
       {"Update service name can only be changed in the configuration file"}},
      {"allow downgrade",
       set(unchanged, "update_allow_downgrade", "on"),
       {"Allow downgrade can only be changed in the configuration file"}},
      {"signature header",
       set(unchanged, "webhooks_signature_header", "X-Sig\r\nX-Evil: 1"),
       {"webhooks.signature_header: is not an HTTP header name"}},
      {"mode", set(unchanged, "mode", "edge"), {"mode: &quot;edge&quot; is none of standalone, sensor, controller"}},
      {"redis db", set(unchanged, "redis_db", "-1"), {"redis.db: -1 is not within 0 to 2147483647"}},
  };
  const auto before = node.store().Current();
  for (const auto& c : cases) {
    auto r = node.post("/ui/config", body(c.form), cookie);
    EXPECT_EQ(r.StatusCode, 200) << c.name;
    EXPECT_NE(r.Body.find("Validation Errors:"), std::string::npos) << c.name;
    for (const auto& m : c.messages) EXPECT_NE(r.Body.find(m), std::string::npos) << c.name << ": " << m;
    EXPECT_EQ(node.store().Current(), before) << c.name;
    EXPECT_EQ(readFile(path), kEditorFile) << c.name;
  }
}

// A masked secret was given for the endpoint it authenticates to: a save
// that moves the endpoint while the field still posts the mask is refused
// with the page's message, and nothing reaches the new address at the
// next start; typed in again, the secret goes with the move.
TEST(ConfigEditorHTTPTest, AMaskedSecretDoesNotFollowAMovedEndpoint) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");
  const Form unchanged = pageForm(node, cookie, csrf);
  // The poster's own Redis, where the stored password must never go.
  torvane::testing::TCPListener listener;
  const std::string port = std::to_string(listener.port());
  const char* kRedisAgain = "redis.password must be entered again: the Redis host or port changed";
  const char* kAIAgain = "signatures.ai_api_key must be entered again: the AI provider or base URL changed";

  struct Case {
    const char* name;
    Form form;
    const char* message;  // null: saved
  } cases[] = {
      {"redis host and port to a listener", set(set(unchanged, "redis_host", "127.0.0.1"), "redis_port", port),
       kRedisAgain},
      {"redis port alone", set(unchanged, "redis_port", port), kRedisAgain},
      {"redis host, password posted empty", set(set(unchanged, "redis_host", "127.0.0.1"), "redis_password", ""),
       kRedisAgain},
      {"ai provider", set(unchanged, "signatures_ai_provider", "gemini"), kAIAgain},
  };
  const auto before = node.store().Current();
  for (const auto& c : cases) {
    auto r = node.post("/ui/config", body(c.form), cookie);
    EXPECT_EQ(r.StatusCode, 200) << c.name;
    EXPECT_NE(r.Body.find("Validation Errors:"), std::string::npos) << c.name;
    EXPECT_NE(r.Body.find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(node.store().Current(), before) << c.name;
    EXPECT_EQ(readFile(path), kEditorFile) << c.name;
  }
  EXPECT_EQ(listener.accepted(), 0);

  // The password typed in again moves with its endpoint.
  Form typed = set(set(set(unchanged, "redis_host", "127.0.0.1"), "redis_port", port), "redis_password", "for-mine");
  auto r = node.post("/ui/config", body(typed), cookie);
  ASSERT_EQ(r.StatusCode, 302) << r.Body;
  EXPECT_EQ(node.store().Current()->Redis.Host, "127.0.0.1");
  EXPECT_EQ(node.store().Current()->Redis.Password, "for-mine");
  EXPECT_EQ(YAML::LoadFile(path)["redis"]["password"].as<std::string>(), "for-mine");
}

TEST(ConfigEditorHTTPTest, OnlyAnAdminSaves) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  for (const char* role : {"operator", "viewer"}) {
    auto [cookie, csrf] = node.session(role);
    EXPECT_EQ(node.get("/ui/config", cookie).StatusCode, 200) << role;
    Form f = set(pageForm(node, cookie, csrf), "edge_region", "changed");
    auto r = node.post("/ui/config", body(f), cookie);
    EXPECT_EQ(r.StatusCode, 302) << role;
    EXPECT_EQ(r.Get("Location"), "/ui/config?error=Permission+denied") << role;
    EXPECT_EQ(node.store().Current()->Edge.Region, "default") << role;
    EXPECT_EQ(readFile(path), kEditorFile) << role;
  }
}

TEST(ConfigEditorHTTPTest, AFailedWritePublishesNothing) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  writeFile(path, kEditorFile);
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");
  const Form f = set(pageForm(node, cookie, csrf), "edge_region", "changed");
  const auto before = node.store().Current();

  // Files may not grow past a few bytes while the save runs, so its write
  // fails, as a full disk would make it.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto r = node.post("/ui/config", body(f), cookie);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.Get("Location"), "/ui/config?error=Failed+to+write+file");
  EXPECT_EQ(node.store().Current(), before);
  EXPECT_EQ(readFile(path), kEditorFile);
}

TEST(ConfigEditorHTTPTest, WithoutAFileOrWithABrokenOneNothingIsSaved) {
  TempDir tmp;
  {
    Console node(tmp, setUp(), "");
    auto [cookie, csrf] = node.session("admin");
    auto r = node.post("/ui/config", body({{"csrf_token", csrf}, {"edge_name", "x"}}), cookie);
    EXPECT_EQ(r.Get("Location"), "/ui/config?error=No+config+file+path");
  }
  const std::string path = tmp.file("broken.yaml");
  writeFile(path, "edge: [unclosed\n");
  Console node(tmp, setUp(), path);
  auto [cookie, csrf] = node.session("admin");
  auto r = node.post("/ui/config", body({{"csrf_token", csrf}, {"edge_name", "x"}}), cookie);
  EXPECT_EQ(r.Get("Location"), "/ui/config?error=Failed+to+read+config");
  EXPECT_EQ(readFile(path), "edge: [unclosed\n");
  EXPECT_EQ(node.store().Current()->Edge.Name, "edge-ams1");
}

}  // namespace
}  // namespace torvane::web
