// Values that no component can act on are refused on every road that
// writes them: the REST API over real HTTP, the console's forms, and the
// configuration file the node loads at start. Each refusal names the field
// and what it takes; the edges of each range are taken.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "../web/form_body.h"
#include "api_fixture.h"
#include "config/loader.h"
#include "config/save_path.h"
#include "config/schema.h"
#include "storage/ip_labels_db.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/webhooks_db.h"
#include "webhook/manager.h"

namespace torvane::api::write_checks_test {
namespace {

using testing::APIFixture;
using ::torvane::testing::Form;

// The fixture's admin is created with this password and the wizard test sends it back as
// current_password, so both must come from one constant.
constexpr char kAdminPassword[] = "initial-pass-123";
// Ends in a newline because tests append further YAML to it. For edge.latitude the loader's file
// then holds two edge sections, and the expected refusal of 91 relies on the second one being read
// too.
constexpr char kFile[] = "setup_complete: true\nedge:\n  name: edge-test\n";

// A node whose REST API and console save to one real file.
struct Node {
  // Declared before path, whose initializer takes its file name from f.tmp. Members are built in
  // declaration order, so swapping the two would use the fixture before it exists.
  APIFixture f;
  std::string path = f.tmp.file("config.yaml");
  std::string key;

  // Everything the server depends on is prepared before Start: the configuration flags, the file
  // on disk, the admin and its API key, and the save path. With setupDone false the node is left
  // waiting for the setup wizard.
  explicit Node(const std::string& text, bool setupDone = true) {
    f.cfg->SetupComplete = setupDone;
    if (!setupDone) f.cfg->Edge.Name = "edge-default";  // the wizard is required
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before the save path below is built.
    std::ofstream(path) << text;
    f.users->CreateDefaultAdmin("admin", kAdminPassword);
    key = f.addKey("admin");
    auto file = std::make_shared<config::SavePath>(path, f.configAccess().Update, logging::Logger::Nop(),
                                                   config::SavePath::Hooks{}, config::RealWriteSeams(),
                                                   testing::NoEnvironment());
    f.Start([&](node::Components&, Settings& s) {
      s.configPath = path;
      s.configFile = file;
    });
  }

  http::Response put(const base::Json& body) {
    return f.call("PUT", "/api/v1/config", {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                  base::Dump(body));
  }

  // An empty cookie leaves the Cookie header out altogether. The wizard test posts that way,
  // without a session, while the editor test passes its admin cookie.
  http::Response post(const std::string& target, const Form& form, const std::string& cookie = "") {
    http::Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return f.call("POST", target, h, ::torvane::testing::FormBody(form));
  }

  // An admin's session cookie and the CSRF token of the editor's page.
  std::pair<std::string, std::string> editorSession() {
    // The page must be fetched with the same cookie that later posts carry, so that token and
    // session belong together. The expectations here do not stop the test: if no token is found an
    // empty string is returned, and the posts that follow fail as well.
    std::string cookie = f.sessionCookie("admin");
    auto page = f.call("GET", "/ui/config", {{"Cookie", cookie}});
    EXPECT_EQ(page.StatusCode, 200);
    std::smatch m;
    // The raw string needs the delimiter "re" because the pattern itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string. The match requires the
    // value attribute to follow the name attribute directly.
    static const std::regex kToken(R"re(name="csrf_token" value="([^"]*)")re");
    EXPECT_TRUE(std::regex_search(page.Body, m, kToken));
    // A failed search leaves m empty, hence the size check before group 1 is read. The match
    // points into page.Body, so str() copies the token out before page goes away.
    return {cookie, m.size() > 1 ? m[1].str() : ""};
  }
};

// Looks a setting up by the dotted name used in the file, such as "bgp.router_id", or by the bare
// key when the field has no section. An unknown name throws, so a misspelt row in the case table
// fails its test instead of passing unnoticed.
const config::schema::Field& fieldOf(std::string_view key) {
  for (const auto& f : config::schema::Fields()) {
    const std::string k = f.section.empty() ? std::string(f.key) : std::string(f.section) + "." + std::string(f.key);
    if (k == key) return f;
  }
  throw std::runtime_error("no field " + std::string(key));
}

// {"Detection": {"BaselineAlpha": v}} for "detection.baseline_alpha".
base::Json body(std::string_view key, const base::Json& value) {
  // The schema's member path supplies the names the REST body uses, which differ from the file's.
  // The key must belong to a section: without a dot, find returns npos, npos + 1 wraps to 0, and
  // the member would be nested inside an object of its own name.
  const std::string member(fieldOf(key).member);
  const size_t dot = member.find('.');
  // The doubled braces make each level an object with one member. A single pair of braces around a
  // name and a value would build a two-element array instead.
  return base::Json{{member.substr(0, dot), {{member.substr(dot + 1), value}}}};
}

// Turns "bgp.hold_time" and "2" into a bgp section with the indented line "hold_time: 2". The text
// goes in verbatim, so a value that needs YAML quotes has to bring them along, as the router ids
// in the case table do.
std::string yamlOf(std::string_view key, const std::string& text) {
  const size_t dot = key.find('.');
  return std::string(key.substr(0, dot)) + ":\n  " + std::string(key.substr(dot + 1)) + ": " + text + "\n";
}

// One row drives the REST, editor, wizard and loader tests, so a rule added here is checked on
// each road the row has a value for. The roads spell the same value differently, which is why it
// is held up to three times.
struct Case {
  // Serves twice: it locates the setting in the schema and the file, and it is the text that a
  // refusal must contain to count as naming the field.
  const char* key;
  base::Json value;  // null: not sent over REST (JSON has no such number)
  const char* yaml;  // the value as the file writes it
  const char* form;  // the editor's form field, or nullptr when the editor does not apply the value
  // Read only when form is set; the editor test skips the row before it gets here otherwise.
  const char* posted;
  // Beside the field's name, what every refusal says it takes; nullptr for
  // a value each road accepts.
  const char* takes;
};

const Case kCases[] = {
    {"detection.baseline_alpha", -1, "-1", nullptr, nullptr, "above 0 and at most 1"},
    {"detection.baseline_alpha", 0, "0", nullptr, nullptr, "above 0 and at most 1"},
    {"detection.baseline_alpha", 1.5, "1.5", nullptr, nullptr, "above 0 and at most 1"},
    {"detection.baseline_alpha", nullptr, ".nan", nullptr, nullptr, "above 0 and at most 1"},
    {"detection.baseline_alpha", 1, "1", nullptr, nullptr, nullptr},
    {"detection.baseline_alpha", 0.0001, "0.0001", nullptr, nullptr, nullptr},
    {"detection.packet_rate_z", -3, "-3", nullptr, nullptr, "above 0"},
    {"detection.packet_rate_z", 0, "0", nullptr, nullptr, "above 0"},
    {"detection.packet_rate_z", 0.001, "0.001", nullptr, nullptr, nullptr},
    {"detection.fast_detect_multiplier", 0, "0", nullptr, nullptr, "above 0"},
    {"detection.min_baseline_samples", -1, "-1", nullptr, nullptr, "0 or more"},
    {"detection.min_baseline_samples", 0, "0", nullptr, nullptr, nullptr},
    {"detection.early_detect_min_samples", -1, "-1", nullptr, nullptr, "0 or more"},
    {"detection.aggregation_window", 0, "0", nullptr, nullptr, "1 to 31536000"},
    {"detection.min_duration", -1, "-1", nullptr, nullptr, "0 or more"},
    {"logging.level", "verbose", "verbose", "log_level", "verbose", "one of debug, info, warn, error"},
    {"logging.level", "debug", "debug", "log_level", "debug", nullptr},
    {"logging.format", "xml", "xml", "log_format", "xml", "one of json, console"},
    {"network.auto_protect_mode", "nuke", "nuke", "network_auto_protect_mode", "nuke",
     "one of null-route, flowspec, none"},
    {"network.auto_protect_mode", "flowspec", "flowspec", "network_auto_protect_mode", "flowspec", nullptr},
    {"network.direction_mode", "sideways", "sideways", "network_direction_mode", "sideways",
     "one of both, inbound, outbound"},
    {"signatures.ai_provider", "other", "other", "signatures_ai_provider", "other", "one of claude, gemini"},
    {"signatures.ai_provider", "gemini", "gemini", "signatures_ai_provider", "gemini", nullptr},
    {"signatures.ai_interval", -1, "-1", "signatures_ai_interval", "-1", "0 or more"},
    {"webhooks.max_retries", -1, "-1", "webhooks_max_retries", "-1", "0 or more"},
    {"ip_history.top_n_per_minute", -1, "-1", "iphistory_top_n", "-1", "0 or more"},
    {"scrubbing.stale_after_sec", -5, "-5", "scrubbing_stale_after_sec", "-5", "0 or more"},
    {"ipfix.handler_shards", 9, "9", nullptr, nullptr, "0 to 8"},
    {"edge.latitude", 91, "91", "edge_latitude", "91", "-90 to 90"},
    {"edge.latitude", -90, "-90", "edge_latitude", "-90", nullptr},
    {"bgp.hold_time", 2, "2", nullptr, nullptr, "0 or within 3 to 65535"},
    {"bgp.hold_time", 0, "0", nullptr, nullptr, nullptr},
    {"bgp.hold_time", 3, "3", "bgp_hold_time", "3", nullptr},
    // The router id is the next hop of every blackhole route.
    {"bgp.router_id", "127.0.0.1", "\"127.0.0.1\"", "bgp_router_id", "127.0.0.1",
     "is in 127.0.0.0/8 (loopback), which routers refuse as a next hop"},
    {"bgp.router_id", "0.0.0.0", "\"0.0.0.0\"", "bgp_router_id", "0.0.0.0", "is in 0.0.0.0/8 (this network)"},
    {"bgp.router_id", "0.1.2.3", "\"0.1.2.3\"", "bgp_router_id", "0.1.2.3", "is in 0.0.0.0/8 (this network)"},
    {"bgp.router_id", "224.0.0.5", "\"224.0.0.5\"", "bgp_router_id", "224.0.0.5", "is in 224.0.0.0/4 (multicast)"},
    {"bgp.router_id", "239.255.255.255", "\"239.255.255.255\"", "bgp_router_id", "239.255.255.255",
     "is in 224.0.0.0/4 (multicast)"},
    {"bgp.router_id", "240.0.0.1", "\"240.0.0.1\"", "bgp_router_id", "240.0.0.1", "is in 240.0.0.0/4 (reserved)"},
    {"bgp.router_id", "255.255.255.255", "\"255.255.255.255\"", "bgp_router_id", "255.255.255.255",
     "is in 255.255.255.255/32 (broadcast)"},
    {"bgp.router_id", "2001:db8::1", "\"2001:db8::1\"", "bgp_router_id", "2001:db8::1", "is not an IPv4 address"},
    {"bgp.router_id", "router-1", "router-1", "bgp_router_id", "router-1", "is not an IPv4 address"},
    {"bgp.router_id", "192.0.2.1", "\"192.0.2.1\"", "bgp_router_id", "192.0.2.1", nullptr},
    {"bgp.router_id", "1.0.0.1", "\"1.0.0.1\"", "bgp_router_id", "1.0.0.1", nullptr},
    {"bgp.router_id", "223.255.255.254", "\"223.255.255.254\"", nullptr, nullptr, nullptr},
};

// Uses the YAML spelling because each row has one, whereas the JSON value is null for the NaN row.
std::string caseName(const Case& c) { return std::string(c.key) + " = " + c.yaml; }

// The row must be a refused one: takes is passed to find, which does not accept a null pointer.
// Callers therefore deal with accepted rows and continue before calling this. Both checks are
// non-fatal, so a message missing the name and the range reports both.
void expectNamed(const std::string& text, const Case& c) {
  EXPECT_NE(text.find(c.key), std::string::npos) << text;
  EXPECT_NE(text.find(c.takes), std::string::npos) << text;
}

// One node serves the whole table, so the rows also show that a refusal does not keep the next
// valid write from being taken.
TEST(WriteChecks, PutConfigRefusesEveryValueNoComponentActsOn) {
  Node node(kFile);
  for (const auto& c : kCases) {
    if (c.value.is_null()) continue;
    SCOPED_TRACE(caseName(c));
    // Taken anew for each row, since an accepted row before it may have rewritten the file and
    // changed the running configuration. A single snapshot before the loop would blame later
    // refusals for those changes.
    const std::string before = testing::ReadFileText(node.path);
    const auto running = node.f.configAccess().Current();
    auto r = node.put(body(c.key, c.value));
    if (c.takes == nullptr) {
      EXPECT_EQ(r.StatusCode, 200) << r.Body;
      continue;
    }
    EXPECT_EQ(r.StatusCode, 400);
    // If the answer has no "error" member this yields an empty string, and the checks below fail
    // with a readable text rather than an exception.
    const std::string error = base::Parse(r.Body).value("error", "");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Invalid configuration: validation errors: ", 0), 0u) << error;
    expectNamed(error, c);
    // Nothing is in force or written.
    EXPECT_EQ(*node.f.configAccess().Current(), *running);
    EXPECT_EQ(testing::ReadFileText(node.path), before);
  }
}

// A value of the wrong type, or one its field cannot hold, is refused as
// the ranges are: the setting named with what it takes, every one of them
// in one answer, nothing written.
TEST(WriteChecks, PutConfigNamesEveryValueOfTheWrongTypeAndWhatItTakes) {
  // The file starts with a mode so that the end of the test can tell a mode that stays from one
  // that changes.
  Node node(std::string(kFile) + "mode: sensor\n");
  struct TypeCase {
    // Bodies are kept as JSON text so that each number reaches the server digit for digit.
    // 9223372036854775808, for instance, is one more than a signed 64-bit integer can hold, and
    // 65536 is one more than 16 bits can.
    const char* name;
    std::string body;
    // Fragments, not whole messages: a row with two bad settings lists two and both must appear in
    // the one answer. For the long value the echoed text breaks off after 40 characters, which are
    // the bracket, the quote and 38 of the 100 letters, followed by three dots.
    std::vector<std::string> said;  // each in the refusal; empty: accepted
  } cases[] = {
      {"port as text", R"({"API":{"Port":"8080"}})", {"api.port: \"8080\" is not an integer from "}},
      {"switch as text", R"({"Detection":{"Enabled":"yes"}})", {"detection.enabled: \"yes\" is not true or false"}},
      {"16-bit overflow",
       R"({"IPFIX":{"FallbackTemplateID":65536}})",
       {"ipfix.fallback_template_id: 65536 is not an integer from 0 to 65535"}},
      {"negative unsigned",
       R"({"Detection":{"MinPacketRate":-1}})",
       {"detection.min_packet_rate: -1 is not an integer from 0 to 18446744073709551615"}},
      {"past 64 bits",
       R"({"Scrubbing":{"MaxRulesPerDest":9223372036854775808}})",
       {"scrubbing.max_rules_per_dest: 9223372036854775808 is not an integer"}},
      {"real as text",
       R"({"Detection":{"BaselineAlpha":"x"}})",
       {"detection.baseline_alpha: \"x\" is not a number above 0 and at most 1"}},
      {"set as number", R"({"Logging":{"Level":5}})", {"logging.level: 5 is not one of debug, info, warn, error"}},
      {"list as text", R"({"Peer":{"Peers":"a"}})", {"peer.peers: \"a\" is not a list of texts"}},
      {"list of numbers with a negative",
       R"({"IPFIX":{"OurInterfaces":[1,-2]}})",
       {"ipfix.our_interfaces: [1,-2] is not a list of integers from 0 to 4294967295"}},
      {"section as text", R"({"Edge":"x"})", {"edge: \"x\" is not an object of settings"}},
      {"two at once",
       R"({"API":{"Port":true},"Redis":{"DB":1.5}})",
       {"api.port: true is not an integer", "redis.db: 1.5 is not an integer"}},
      {"a long value is cut short",
       R"({"Edge":{"Name":[")" + std::string(100, 'n') + R"("]}})",
       {"edge.name: [\"" + std::string(38, 'n') + "...", " is not a text"}},
      // A file without a mode starts as standalone.
      {"mode cleared", R"({"Mode":""})", {"mode: \"\" is none of standalone, sensor, controller"}},
      {"mode unknown", R"({"Mode":"edge"})", {"mode: \"edge\" is none of standalone, sensor, controller"}},
      {"mode as number", R"({"Mode":1})", {"mode: 1 is not a text"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = testing::ReadFileText(node.path);
    const auto running = node.f.configAccess().Current();
    // Calls the fixture directly instead of using put. That helper takes a JSON value, so a string
    // given to it would be encoded once more and arrive as one quoted text instead of an object.
    auto r = node.f.call("PUT", "/api/v1/config",
                         {{"Authorization", "Bearer " + node.key}, {"Content-Type", "application/json"}}, tc.body);
    EXPECT_EQ(r.StatusCode, 400);
    const std::string error = base::Parse(r.Body).value("error", "");
    EXPECT_EQ(error.rfind("Invalid configuration: validation errors: ", 0), 0u) << error;
    for (const auto& s : tc.said) EXPECT_NE(error.find(s), std::string::npos) << error;
    EXPECT_EQ(*node.f.configAccess().Current(), *running);
    EXPECT_EQ(testing::ReadFileText(node.path), before);
  }
  // A mode that stays, or another of the three, is taken.
  auto same = node.put(base::Json{{"Mode", "sensor"}});
  // Sent before the change to controller; in the other order this would be a change of mode as
  // well, and the unchanged case would go untested.
  EXPECT_EQ(same.StatusCode, 200) << same.Body;
  auto other = node.put(base::Json{{"Mode", "controller"}});
  EXPECT_EQ(other.StatusCode, 200) << other.Body;
  // The status alone would not show that the new mode took effect, so the running configuration is
  // read back.
  EXPECT_EQ(node.f.configAccess().Current()->Mode, "controller");
}

TEST(WriteChecks, TheConfigurationEditorRefusesThemWithItsValidationMessage) {
  Node node(kFile);
  // One session and one token are used for every post in the loop, after accepted and refused
  // posts alike, so the test depends on the token staying valid across them.
  auto [cookie, csrf] = node.editorSession();
  // The editor says beside the field what the router id is.
  EXPECT_NE(::torvane::testing::UnescapeHTML(node.f.call("GET", "/ui/config", {{"Cookie", cookie}}).Body)
                .find("The router id is the next hop of every blackhole route this node announces (community "
                      "65535:666, local preference 100)"),
            std::string::npos);
  for (const auto& c : kCases) {
    if (c.form == nullptr) continue;
    SCOPED_TRACE(caseName(c));
    const std::string before = testing::ReadFileText(node.path);
    // The edge name repeats the one already in the file, leaving the row's own field as the value
    // under test.
    auto r = node.post("/ui/config", {{"csrf_token", csrf}, {"edge_name", "edge-test"}, {c.form, c.posted}}, cookie);
    if (c.takes == nullptr) {
      // The status tells the outcomes apart: a saved form redirects with 302, while a refused one
      // answers 200 with the page itself. The location is matched as a prefix, so more may follow
      // the success text.
      EXPECT_EQ(r.StatusCode, 302) << r.Body.substr(0, 2000);
      EXPECT_EQ(r.Get("Location").rfind("/ui/config?success=Configuration+saved", 0), 0u) << r.Get("Location");
      continue;
    }
    EXPECT_EQ(r.StatusCode, 200);
    // Messages are embedded in HTML, so entities are decoded first; otherwise an escaped character
    // would keep the plain text of the case from matching.
    const std::string page = ::torvane::testing::UnescapeHTML(r.Body);
    EXPECT_NE(page.find("Validation Errors:"), std::string::npos);
    expectNamed(page, c);
    EXPECT_EQ(testing::ReadFileText(node.path), before);
  }
}

// The file starts empty and setup is unfinished. Each refusal must leave both as they were, which
// is also what lets the same answers be posted again with the next router id.
TEST(WriteChecks, TheSetupWizardRefusesARouterIdThatCannotBeANextHop) {
  Node node("", false);
  auto answer = [&](const std::string& routerID) {
    return node.post("/setup", {{"edge_name", "edge-ams1"},
                                {"bgp_enabled", "on"},
                                {"bgp_asn", "65000"},
                                {"bgp_router_id", routerID},
                                {"current_password", kAdminPassword},
                                {"admin_password", "new-admin-password"}});
  };
  for (const auto& c : kCases) {
    // The view makes this a comparison of text; comparing the two char pointers directly would
    // compare addresses. Accepted rows are passed over because a successful answer would change
    // the node under the rows that follow.
    if (std::string_view(c.key) != "bgp.router_id" || c.takes == nullptr) continue;
    SCOPED_TRACE(caseName(c));
    auto r = answer(c.value.get<std::string>());
    // Unlike the editor, which shows its errors with status 200, the wizard answers a refusal with
    // 400.
    EXPECT_EQ(r.StatusCode, 400);
    expectNamed(::torvane::testing::UnescapeHTML(r.Body), c);
    EXPECT_EQ(testing::ReadFileText(node.path), "");
    EXPECT_FALSE(node.f.configAccess().Current()->SetupComplete);
  }
  // The wizard says beside the field what the router id is.
  auto page = node.f.call("GET", "/setup");
  EXPECT_NE(::torvane::testing::UnescapeHTML(page.Body).find(
                "The router id is the next hop of every blackhole route this node announces (community "
                "65535:666, local preference 100)"),
            std::string::npos);

  // Comes after the refusals and the look at the wizard page, since both need a node whose setup
  // is still open.
  auto done = answer("192.0.2.1");
  EXPECT_EQ(done.StatusCode, 302) << done.Body.substr(0, 2000);
  EXPECT_EQ(node.f.configAccess().Current()->BGP.RouterID, "192.0.2.1");
}

// The one road that also covers the NaN row, as YAML can write .nan. No node is started; the
// loader is called directly and its exception text is the refusal.
TEST(WriteChecks, TheLoaderRefusesThemFromTheFile) {
  torvane::testing::TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  for (const auto& c : kCases) {
    SCOPED_TRACE(caseName(c));
    // Truncating gives each row a fresh file, so no earlier bad value lingers. The temporary
    // stream is closed by the end of the statement, before Load opens the path.
    std::ofstream(path, std::ios::trunc) << kFile << yamlOf(c.key, c.yaml);
    // Stays empty when Load returns normally, which keeps acceptance distinct from an exception
    // with an empty message.
    std::optional<std::string> error;
    try {
      config::Load(path, testing::NoEnvironment());
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.takes == nullptr) {
      // The streamed message is evaluated only if the expectation fails, and then error holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(error) << *error;
      continue;
    }
    // Fatal on purpose, because the lines below dereference error. The first bad value that loads
    // without an exception therefore ends the test, and the remaining rows are not run.
    ASSERT_TRUE(error);
    // A range of whole numbers is refused as the file is read, the other
    // rules by the validation of the record it gives.
    EXPECT_TRUE(error->rfind("config validation failed: validation errors: ", 0) == 0 ||
                error->rfind("failed to unmarshal config: ", 0) == 0)
        << *error;
    expectNamed(*error, c);
  }
}

// ---- records ----------------------------------------------------------------

class RecordWrites : public ::testing::Test {
 protected:
  // Has to come first: the stores below are initialized from its database and clock, and members
  // are built in declaration order.
  APIFixture f;
  storage::RuleDBStore rules{f.db->DB()};
  storage::ServiceProfileDBStore profiles{f.db->DB(), f.clock};
  storage::WebhookDBStore webhooks{f.db->DB(), f.clock};
  storage::IPLabelDBStore labels{f.db->DB(), f.clock};
  // Declared after the webhook store it is built on, so it is destroyed before that store. It is
  // created in SetUp because it needs a configuration with webhooks enabled.
  std::unique_ptr<webhook::Manager> manager;
  std::string admin;

  void SetUp() override {
    config::WebhookConfig wc;
    wc.Enabled = true;
    manager = std::make_unique<webhook::Manager>(wc, f.logger(), webhooks, f.clock);
    manager->Start();
    admin = f.addKey("admin");
    // The components receive plain pointers, so the fixture keeps ownership and the tests can read
    // the very stores the API writes to.
    f.Start([&](node::Components& d, Settings&) {
      d.storage.ruleStore = &rules;
      d.storage.serviceProfileStore = &profiles;
      d.storage.webhookStore = &webhooks;
      d.storage.ipLabelStore = &labels;
      d.mitigation.webhookMgr = manager.get();
    });
  }
  // Runs before any member is destroyed, so the manager stops while its store and the database
  // still exist.
  void TearDown() override { manager->Stop(); }

  // Takes the body as raw text, which lets a test send integers such as 18446744073709551615
  // exactly as written.
  http::Response send(const std::string& method, const std::string& path, const std::string& body) {
    return f.call(method, path, {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}}, body);
  }
};

TEST_F(RecordWrites, BodiesNoComponentActsOnAreRefusedAndTheEdgesTaken) {
  // One length on each cap and one just past it. The letters are single bytes, so the string
  // length equals the byte count the messages speak of.
  const std::string name256(256, 'n'), name257(257, 'n'), text4096(4096, 'd'), text4097(4097, 'd');
  struct BodyCase {
    std::string path, body;
    // The complete message, unlike the fragments used for the configuration: the answer must equal
    // an object holding just this error, so an extra member or a changed word fails the row.
    std::string error;  // empty: created
  };
  // The threshold edge is 9223372036854775807, or 2^63 - 1, the largest signed 64-bit integer. One
  // more is refused, as is 2^64 - 1, although both fit an unsigned 64-bit field. Adding or
  // removing an accepted row means adjusting the store counts after the loop.
  const BodyCase cases[] = {
      // Rules: the actions and directions detection knows, thresholds the
      // store holds.
      {"/api/v1/rules", R"({"name":"r","action":"explode"})",
       "action: \"explode\" is none of block, allow, rate-limit"},
      {"/api/v1/rules", R"({"name":"r","action":"block","direction":"sideways"})",
       "direction: \"sideways\" is none of inbound, outbound, both"},
      {"/api/v1/rules", R"({"name":"r","action":"block","threshold_pps":18446744073709551615})",
       "threshold_pps: 18446744073709551615 is more than the store holds (at most 9223372036854775807)"},
      {"/api/v1/rules", R"({"name":"r","action":"block","threshold_bps":9223372036854775808})",
       "threshold_bps: 9223372036854775808 is more than the store holds (at most 9223372036854775807)"},
      {"/api/v1/rules", R"({"name":"r","action":"block","threshold_pps":9223372036854775807})", ""},
      {"/api/v1/rules", R"({"name":"r","action":"rate-limit","direction":"outbound"})", ""},
      {"/api/v1/rules", R"({"name":")" + name257 + R"(","action":"allow"})", "name is longer than 256 bytes"},
      {"/api/v1/rules", R"({"name":")" + name256 + R"(","action":"allow"})", ""},
      // Service profiles: the seven service types and overrides the
      // detection formulas take.
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"toaster"})",
       "service_type: \"toaster\" is none of generic, web, game, dns, voip, mail, streaming"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","baseline_alpha":5})",
       "baseline_alpha: 5 is not above 0 and at most 1"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","baseline_alpha":0})",
       "baseline_alpha: 0 is not above 0 and at most 1"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","packet_rate_z":-3})",
       "packet_rate_z: -3 is not above 0"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","min_baseline_samples":-1})",
       "min_baseline_samples: -1 is not 0 or more"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","min_packet_rate":18446744073709551615})",
       "min_packet_rate: 18446744073709551615 is more than the store holds (at most 9223372036854775807)"},
      {"/api/v1/services", R"({"ip":"192.0.2.10","service_type":"web","description":")" + text4097 + R"("})",
       "description is longer than 4096 bytes"},
      {"/api/v1/services",
       R"({"ip":"192.0.2.11","service_type":"dns","baseline_alpha":1,"packet_rate_z":0.001,"min_baseline_samples":0,)"
       R"("description":")" +
           text4096 + R"("})",
       ""},
      // Webhooks: only events the node fires; an empty list is kept.
      {"/api/v1/webhooks", R"({"url":"https://hooks.example/a","events":["explode"]})",
       "events: \"explode\" is none of attack_detected, attack_ended, mitigation_applied, mitigation_removed"},
      {"/api/v1/webhooks",
       R"({"url":"https://hooks.example/a","events":["attack_ended"],"secret":")" + name257 + R"("})",
       "secret is longer than 256 bytes"},
      {"/api/v1/webhooks", R"({"url":"https://hooks.example/a","events":["attack_ended","mitigation_removed"]})", ""},
      {"/api/v1/webhooks", R"({"url":"https://hooks.example/b","events":[]})", ""},
      // Labels: the same caps as every record.
      {"/api/v1/labels", R"({"ip_prefix":"192.0.2.0/24","name":")" + name257 + R"("})",
       "name is longer than 256 bytes"},
      {"/api/v1/labels", R"({"ip_prefix":"192.0.2.0/24","name":"l","description":")" + text4097 + R"("})",
       "description is longer than 4096 bytes"},
      {"/api/v1/labels",
       R"({"ip_prefix":"192.0.2.0/24","name":")" + name256 + R"(","description":")" + text4096 + R"("})", ""},
  };
  for (const auto& c : cases) {
    // The body is cut to 200 characters because some rows carry descriptions of over 4096 bytes,
    // which would drown the failure output.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 200));
    auto r = send("POST", c.path, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.StatusCode, 201) << r.Body.substr(0, 500);
      continue;
    }
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(base::Parse(r.Body), (base::Json{{"error", c.error}}));
  }
  // Only the accepted ones are stored.
  EXPECT_EQ(rules.List().size(), 3u);
  EXPECT_EQ(profiles.List().size(), 1u);
  EXPECT_EQ(webhooks.List().size(), 2u);
  EXPECT_EQ(labels.List().size(), 1u);
}

// Records are first created through the API with valid values, then each update changes them to
// something the create route also refuses.
TEST_F(RecordWrites, UpdatesAreHeldToTheSameRules) {
  auto rule = base::Parse(send("POST", "/api/v1/rules", R"({"name":"r","action":"block"})").Body);
  auto profile = base::Parse(send("POST", "/api/v1/services", R"({"ip":"192.0.2.20","service_type":"web"})").Body);
  // If a create failed there would be no id, and converting the missing member to a string throws,
  // which stops the test before it sends updates to a meaningless path.
  const std::string ruleID = rule["id"], profileID = profile["id"];
  struct UpdateCase {
    std::string path, body, error;
  };
  // The rule bodies repeat name and action beside the bad value, while the profile bodies hold
  // only the field being changed.
  const UpdateCase cases[] = {
      {"/api/v1/rules/" + ruleID, R"({"name":"r","action":"explode"})",
       "action: \"explode\" is none of block, allow, rate-limit"},
      {"/api/v1/rules/" + ruleID, R"({"name":"r","action":"block","direction":"sideways"})",
       "direction: \"sideways\" is none of inbound, outbound, both"},
      {"/api/v1/rules/" + ruleID, R"({"name":"r","action":"block","threshold_pps":18446744073709551615})",
       "threshold_pps: 18446744073709551615 is more than the store holds (at most 9223372036854775807)"},
      {"/api/v1/services/" + profileID, R"({"service_type":"toaster"})",
       "service_type: \"toaster\" is none of generic, web, game, dns, voip, mail, streaming"},
      {"/api/v1/services/" + profileID, R"({"baseline_alpha":5})", "baseline_alpha: 5 is not above 0 and at most 1"},
      {"/api/v1/services/" + profileID, R"({"packet_rate_z":0})", "packet_rate_z: 0 is not above 0"},
      {"/api/v1/services/" + profileID, R"({"description":")" + std::string(4097, 'd') + R"("})",
       "description is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 200));
    auto r = send("PUT", c.path, c.body);
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(base::Parse(r.Body), (base::Json{{"error", c.error}}));
  }
  // No row in the loop is accepted, so one look at the stores afterwards covers all of them.
  EXPECT_EQ(rules.Get(ruleID)->Action, "block");
  // The rule was created without a direction, so "both" is the value creation gave it and
  // "sideways" left no trace.
  EXPECT_EQ(rules.Get(ruleID)->Direction, "both");
  EXPECT_EQ(profiles.Get(profileID)->ServiceType, "web");
  // The override was never set, and a refused 5 must leave it absent. This has to be checked
  // before the valid update below sets it.
  EXPECT_FALSE(profiles.Get(profileID)->BaselineAlpha);

  // The same route takes valid values, including 1 as the upper edge of baseline_alpha, so the
  // refusals above are due to the values and not to the request itself.
  EXPECT_EQ(send("PUT", "/api/v1/services/" + profileID, R"({"baseline_alpha":1,"packet_rate_z":0.5})").StatusCode,
            200);
  EXPECT_EQ(profiles.Get(profileID)->BaselineAlpha, 1.0);
}

}  // namespace
}  // namespace torvane::api::write_checks_test
