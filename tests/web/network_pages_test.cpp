// The network prefix, protected prefix, rule, service, webhook and
// whitelist pages over real HTTP on loopback, through the console's router,
// with a real SQLite file; the prefix import fetches from a list server on
// loopback, and webhook tests post to a receiver on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "form_body.h"
#include "config/store.h"
#include "http/client.h"
#include "ipfix/network_matcher.h"
#include "mitigation/whitelist.h"
#include "router_server.h"
#include "storage/database.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/users_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"
#include "tcp_listener.h"
#include "temp_dir.h"
#include "toast_link.h"
#include "web/console.h"
#include "web/prefix_import.h"
#include "webhook/manager.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;
using torvane::testing::TempDir;

using torvane::testing::Form;
std::string body(const Form& f) { return torvane::testing::FormBody(f); }

// A rule store whose writes fail, for the store-failure answers.
class FailingRules : public storage::RuleStorer {
 public:
  void Delete(const std::string&) override { throw base::Error("disk I/O error"); }
  std::optional<models::Rule> Get(const std::string& id) override {
    models::Rule r;
    r.ID = id;
    r.Name = "stored";
    return r;
  }
  std::vector<models::Rule> List() override { return {}; }
  void Save(const models::Rule&) override { throw base::Error("disk I/O error"); }
  void Update(const models::Rule&) override { throw base::Error("disk I/O error"); }
};

// A whitelist store that saves but cannot list, so the matcher reload fails.
class UnlistableWhitelist : public storage::WhitelistStorer {
 public:
  void Save(const models::WhitelistEntry& e) override { saved.push_back(e); }
  std::optional<models::WhitelistEntry> Get(const std::string&) override { return std::nullopt; }
  std::vector<models::WhitelistEntry> List() override { throw base::Error("database is locked"); }
  void Delete(const std::string&) override {}
  bool Contains(const std::string&) override { return false; }
  std::vector<models::WhitelistEntry> saved;
};

struct Options {
  bool failingRules = false;
  bool unlistableWhitelist = false;
};

config::Config setUp() {
  config::Config cfg;
  cfg.SetupComplete = true;
  cfg.Edge.Name = "edge-test";
  return cfg;
}

// The lines a console and its webhook manager log.
struct Logged {
  std::mutex mu;
  std::string all;
  logging::Logger logger() {
    logging::Options o;
    o.level = logging::Level::Debug;
    return logging::Logger(o, [this](std::string_view l) {
      std::lock_guard lock(mu);
      all.append(l).push_back('\n');
    });
  }
  std::string text() {
    std::lock_guard lock(mu);
    return all;
  }
};

class Console {
 public:
  explicit Console(TempDir& tmp, Options opt = {})
      : db_(tmp.file("node.db")),
        users_(db_),
        prefixes_(db_),
        protected_(db_),
        rules_(db_),
        services_(db_),
        webhooks_(db_),
        whitelist_(db_),
        store_(setUp()),
        manager_(config::WebhookConfig{true, 1, "X-Webhook-Signature"}, log_.logger(), webhooks_) {
    Settings settings;
    settings.sessionKey = std::string(32, 'k');
    settings.mode = "standalone";
    node::Components deps;
    deps.storage.userStore = &users_;
    deps.storage.networkPrefixStore = &prefixes_;
    deps.storage.protectedStore = &protected_;
    deps.storage.ruleStore = opt.failingRules ? static_cast<storage::RuleStorer*>(&failingRules_) : &rules_;
    deps.storage.serviceProfileStore = &services_;
    deps.storage.webhookStore = &webhooks_;
    deps.mitigation.webhookMgr = &manager_;
    deps.storage.whitelistStore =
        opt.unlistableWhitelist ? static_cast<storage::WhitelistStorer*>(&unlistable_) : &whitelist_;
    deps.mitigation.whitelistMatcher = &matcher_;
    deps.storage.networkMatcher = matcher4_;
    handler_ = std::make_unique<WebConsole>(log_.logger(), ConfigSource::Of(store_), settings, deps);
    handler_->RegisterRoutes(router_);
    server_ = std::make_unique<torvane::testing::RouterServer>(router_);
    models::User u;
    u.ID = "user-operator";
    u.Username = "operator-user";
    u.PasswordHash = storage::UserDBStore::HashPassword("password-operator");
    u.Role = models::UserRoleOperator;
    u.Active = true;
    users_.Save(u);
    std::string token = handler_->SessionChecker().CreateSessionToken(u.ID, u.Username, u.Role);
    cookie_ = std::string(kSessionCookieName) + "=" + token;
    csrf_ = handler_->CSRFToken(token);
  }

  http::Response get(const std::string& path) {
    http::Request r;
    r.URL = server_->url(path);
    r.Timeout = 30s;
    r.Header.emplace_back("Cookie", cookie_);
    return client_.Do(r);
  }

  // Posts as a viewer from now on.
  void becomeViewer() {
    models::User u;
    u.ID = "user-viewer";
    u.Username = "viewer-user";
    u.PasswordHash = storage::UserDBStore::HashPassword("password-viewer");
    u.Role = models::UserRoleViewer;
    u.Active = true;
    users_.Save(u);
    std::string token = handler_->SessionChecker().CreateSessionToken(u.ID, u.Username, u.Role);
    cookie_ = std::string(kSessionCookieName) + "=" + token;
    csrf_ = handler_->CSRFToken(token);
  }

  http::Response post(const std::string& path, Form form, bool htmx = false, bool withToken = true) {
    if (withToken) form.emplace_back("csrf_token", csrf_);
    http::Request r;
    r.Method = "POST";
    r.URL = server_->url(path);
    r.Timeout = 30s;
    r.Body = body(form);
    r.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.Header.emplace_back("Cookie", cookie_);
    if (htmx) r.Header.emplace_back("HX-Request", "true");
    // A toast as the page shows it, not its code.
    return torvane::testing::WithReadableToasts(client_.Do(r), [this](const std::string& at) { return get(at).Body; });
  }

  storage::NetworkPrefixDBStore& prefixes() { return prefixes_; }
  storage::ProtectedDBStore& protectedStore() { return protected_; }
  storage::RuleDBStore& rules() { return rules_; }
  storage::ServiceProfileDBStore& services() { return services_; }
  storage::WebhookDBStore& webhooks() { return webhooks_; }
  storage::WhitelistDBStore& whitelist() { return whitelist_; }
  UnlistableWhitelist& unlistable() { return unlistable_; }
  mitigation::WhitelistMatcher& matcher() { return matcher_; }
  ipfix::NetworkMatcher& networkMatcher() { return *matcher4_; }
  std::string logged() { return log_.text(); }

 private:
  Logged log_;
  storage::Database db_;
  storage::UserDBStore users_;
  storage::NetworkPrefixDBStore prefixes_;
  storage::ProtectedDBStore protected_;
  storage::RuleDBStore rules_;
  FailingRules failingRules_;
  storage::ServiceProfileDBStore services_;
  storage::WebhookDBStore webhooks_;
  storage::WhitelistDBStore whitelist_;
  UnlistableWhitelist unlistable_;
  mitigation::WhitelistMatcher matcher_;
  std::shared_ptr<ipfix::NetworkMatcher> matcher4_ = std::make_shared<ipfix::NetworkMatcher>();
  config::Store store_;
  webhook::Manager manager_;
  std::unique_ptr<WebConsole> handler_;
  http::Router router_;
  std::unique_ptr<torvane::testing::RouterServer> server_;
  http::Client client_;
  std::string cookie_, csrf_;
};

std::vector<std::string> storedPrefixes(storage::NetworkPrefixDBStore& s) {
  std::vector<std::string> out;
  for (const auto& p : s.List()) out.push_back(p.Prefix);
  std::sort(out.begin(), out.end());
  return out;
}

// A list server on loopback: "/list" answers the body set last, "/moved"
// redirects to it, "/missing" answers 404, "/to-v6" redirects to [::1].
class ListServer {
 public:
  ListServer() {
    router_.Get("/list", [this](http::Context& c) {
      std::lock_guard lock(mu_);
      c.Data(200, "text/plain", body_);
    });
    router_.Get("/moved", [](http::Context& c) { c.Redirect(301, "/list"); });
    router_.Get("/missing", [](http::Context& c) { c.String(404, "no"); });
    router_.Get("/to-v6", [this](http::Context& c) {
      c.Redirect(302, "http://[::1]:" + std::to_string(server_->port()) + "/list");
    });
    router_.Get("/to-ftp", [](http::Context& c) { c.Redirect(302, "ftp://127.0.0.1/list"); });
    server_ = std::make_unique<torvane::testing::RouterServer>(router_);
  }
  void set(std::string b) {
    std::lock_guard lock(mu_);
    body_ = std::move(b);
  }
  std::string url(const std::string& path) const { return server_->url(path); }

 private:
  std::mutex mu_;
  std::string body_;
  http::Router router_;
  std::unique_ptr<torvane::testing::RouterServer> server_;
};

// The node reads its test allow-list once; the import tests below serve
// their lists from 127.0.0.1.
const bool kAllowLoopback = [] {
  setenv("TORVANE_TEST_IMPORT_ALLOW", "127.0.0.1", 1);
  return true;
}();

// ---- prefix import -----------------------------------------------------------------

TEST(PrefixImport, AddressCheckConnectsToPublicUnicastOnly) {
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"192.0.0.170", false},
      {"224.0.0.251", false},
      {"239.1.2.3", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::127.0.0.1", false},
      {"::169.254.169.254", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::1", false},
      {"2002:a9fe:a9fe::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"100.128.0.1", true},
      {"198.20.0.1", true},
      {"8.8.8.8", true},
      {"172.32.0.1", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (std::string_view(c.addr).find(':') == std::string_view::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.addr, &in->sin_addr), 1) << c.addr;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &in6->sin6_addr), 1) << c.addr;
    }
    EXPECT_EQ(importAddressAllowed(reinterpret_cast<sockaddr*>(&ss), {}), c.allowed) << c.addr;
  }
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &lo.sin_addr);
  EXPECT_TRUE(importAddressAllowed(reinterpret_cast<sockaddr*>(&lo), {"127.0.0.1"}));
}

TEST(PrefixImport, EveryHopIsCheckedAndOnlyHttpIsFetched) {
  ListServer list;
  list.set("10.0.0.0/8\n");
  auto take = [](std::string_view) { return true; };
  PrefixImportLimits strict;  // no allow-list: loopback is refused at connect
  PrefixFetch f = FetchPrefixList(list.url("/list"), strict, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Refused) << f.error;

  PrefixImportLimits lo;
  lo.testAllowedAddresses = {"127.0.0.1"};
  // The first hop is allowed, the redirect target (::1) is not.
  f = FetchPrefixList(list.url("/to-v6"), lo, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Refused) << f.error;
  f = FetchPrefixList(list.url("/to-ftp"), lo, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Refused) << f.error;
  f = FetchPrefixList("file:///etc/passwd", lo, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Refused);
  f = FetchPrefixList(list.url("/moved"), lo, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Complete) << f.error;
}

TEST(PrefixImport, CapsStopTheReadingAndSayWhy) {
  ListServer list;
  PrefixImportLimits lim;
  lim.testAllowedAddresses = {"127.0.0.1"};
  std::vector<std::string> lines;
  auto take = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };

  list.set("10.0.0.0/8\n10.1.0.0/16\n10.2.0.0/16\n");
  lim.maxPrefixes = 2;
  PrefixFetch f = FetchPrefixList(list.url("/list"), lim, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Truncated);
  EXPECT_EQ(f.stop, PrefixFetch::Stop::CountCap);
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));

  lines.clear();
  lim.maxPrefixes = 100000;
  lim.maxBytes = 15;  // the first line and a part of the second
  f = FetchPrefixList(list.url("/list"), lim, take);
  EXPECT_EQ(f.outcome, PrefixFetch::Outcome::Truncated);
  EXPECT_EQ(f.stop, PrefixFetch::Stop::SizeCap);
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.0/8"}));  // never the cut-off "10.1"
}

TEST(NetworkPages, ImportFromALocalServer) {
  ASSERT_TRUE(kAllowLoopback);
  TempDir tmp;
  Console console(tmp);
  ListServer list;
  struct Case {
    std::string name, body, path, location;
    std::vector<std::string> stored;
  };
  const std::string longLine(70000, '1');
  const std::vector<Case> cases = {
      {"mixed",
       "\n# comment\n10.0.0.0/8\n  192.0.2.0/24 \r\n198.51.100.7\n",
       "/list",
       "/ui/networks?success=Imported+2+prefixes+(skipped+1+invalid)",
       {"10.0.0.0/8", "192.0.2.0/24"}},
      {"only comments", "# a\n# b\n", "/list", "/ui/networks?success=Imported+0+prefixes", {}},
      {"ipv6 and redirect", "2001:db8::/32\n", "/moved", "/ui/networks?success=Imported+1+prefixes", {"2001:db8::/32"}},
      {"host bits refused",
       "10.1.2.3/8\n",
       "/list",
       "/ui/networks?success=Imported+0+prefixes+(skipped+1+invalid)",
       {}},
      {"long fourth line",
       "10.0.0.0/8\n10.1.0.0/16\n10.2.0.0/16\n" + longLine + "\n10.3.0.0/16\n",
       "/list",
       "/ui/networks?error=Imported+3+prefixes;+stopped+at+a+line+longer+than+64+KiB",
       {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16"}},
      {"404", "", "/missing", "/ui/networks?error=URL+returned+HTTP+404", {}},
  };
  for (const auto& c : cases) {
    for (const auto& p : console.prefixes().List()) console.prefixes().Delete(p.ID);
    list.set(c.body);
    auto r = console.post("/ui/networks/import", {{"url", list.url(c.path)}});
    EXPECT_EQ(r.StatusCode, 302) << c.name;
    // The toast as read, whichever characters its link escapes.
    EXPECT_EQ(http::URLDecode(r.Get("Location"), true), http::URLDecode(c.location, true)) << c.name;
    EXPECT_EQ(storedPrefixes(console.prefixes()), c.stored) << c.name;
  }
  // The matcher follows the import.
  list.set("198.51.100.0/24\n");
  console.post("/ui/networks/import", {{"url", list.url("/list")}});
  EXPECT_TRUE(console.networkMatcher().Contains("198.51.100.9"));

  auto r = console.post("/ui/networks/import", {{"url", "  "}});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?error=URL+is+required");
  r = console.post("/ui/networks/import", {{"url", "gopher://127.0.0.1/x"}});
  EXPECT_EQ(r.Get("Location"),
            "/ui/networks?error=Import+refused%3A+only+http+and+https+URLs+of+public+addresses+are+fetched");
}

TEST(NetworkPages, CreateEditDelete) {
  TempDir tmp;
  Console console(tmp);
  auto r = console.post("/ui/networks", {{"prefix", "192.0.2.1"}, {"name", "x"}});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?error=Invalid+CIDR+format");
  r = console.post("/ui/networks", {{"prefix", "192.0.2.0/24"}, {"name", "first"}, {"auto_protect", "on"}});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?success=Network+prefix+added");
  EXPECT_TRUE(console.networkMatcher().Contains("192.0.2.7"));
  r = console.post("/ui/networks", {{"prefix", "192.0.2.0/24"}, {"name", "second"}});
  ASSERT_EQ(console.prefixes().List().size(), 1u);
  EXPECT_EQ(console.prefixes().List()[0].Name, "second");
  std::string id = console.prefixes().List()[0].ID;
  r = console.post("/ui/networks/" + id, {{"prefix", "198.51.100.0/24"}, {"description", "moved"}});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?success=Prefix+updated");
  EXPECT_EQ(storedPrefixes(console.prefixes()), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_FALSE(console.networkMatcher().Contains("192.0.2.7"));
  r = console.post("/ui/networks/nope", {{"name", "x"}});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?error=Prefix+not+found");
  r = console.post("/ui/networks/nope/delete", {});
  EXPECT_EQ(r.Get("Location"), "/ui/networks?success=Prefix+deleted");
  auto page = console.get("/ui/networks");
  EXPECT_NE(page.Body.find("1 prefix configured"), std::string::npos);
}

// ---- protected prefixes, rules, services -------------------------------------------

TEST(ProtectionPages, ProtectedPrefixChecks) {
  TempDir tmp;
  Console console(tmp);
  struct Case {
    Form form;
    std::string location;
  };
  const Case cases[] = {
      {{{"prefix", "192.0.2.10"}, {"customer_id", "c1"}}, "/ui/protected?success=Protected+prefix+added"},
      {{{"prefix", "192.0.2.10"}, {"customer_id", "c1"}}, "/ui/protected?error=Prefix+already+exists"},
      {{{"ip", "2001:db8::1"}, {"customer_id", "c1"}}, "/ui/protected?success=Protected+prefix+added"},
      {{{"prefix", "198.51.100.0/24"}}, "/ui/protected?error=Prefix+and+Customer+ID+are+required"},
      {{{"prefix", "198.51.100.0/24"}, {"customer_id", "c"}, {"protection_mode", "turbo"}},
       "/ui/protected?error=Invalid+protection+mode"},
      {{{"prefix", "127.0.0.1"}, {"customer_id", "c"}},
       "/ui/protected?error=Invalid+prefix%3A+127.0.0.1%2F32+overlaps+loopback+space+%28127.0.0.0%2F8%29"},
      {{{"prefix", "198.51.100.0/24"}, {"customer_id", "c"}, {"customer_name", std::string(300, 'n')}},
       "/ui/protected?error=customer_name+is+longer+than+256+bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(console.post("/ui/protected", c.form).Get("Location"), c.location);
  auto p = console.protectedStore().GetByIP("192.0.2.10/32");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ProtectionMode, "standard");
  EXPECT_TRUE(console.protectedStore().GetByIP("2001:db8::1/128"));

  EXPECT_EQ(console.post("/ui/protected/" + p->ID, {{"description", "edge"}}).Get("Location"),
            "/ui/protected?success=Protected+prefix+updated");
  EXPECT_EQ(console.protectedStore().Get(p->ID)->Description, "edge");
  EXPECT_EQ(console.protectedStore().Get(p->ID)->CustomerID, "c1");
  EXPECT_EQ(console.post("/ui/protected/" + p->ID, {{"cidr", "x"}}).Get("Location"),
            "/ui/protected?error=Invalid+CIDR");

  // An HTMX row delete sends the page to the form convention's location.
  auto r = console.post("/ui/protected/" + p->ID + "/delete", {}, true);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Get("HX-Redirect"), "/ui/protected?success=Protected+prefix+removed");
  EXPECT_FALSE(console.protectedStore().Get(p->ID));
}

TEST(ProtectionPages, RulesAreCheckedAndFailuresAnswered) {
  TempDir tmp;
  Console console(tmp);
  struct Case {
    Form form;
    std::string location;
  };
  const Case cases[] = {
      {{{"name", "r1"}, {"action", "block"}, {"priority", "abc"}, {"dest_ip", "192.0.2.1"}}, "/ui/rules"},
      {{{"action", "block"}}, "/ui/rules?error=Rule+name+required"},
      {{{"name", "r"}, {"action", "block"}, {"source_ip", "10.0.0.0/8"}},
       "/ui/rules?error=invalid+source_ip%3A+10.0.0.0%2F8"},
      {{{"name", "r"}, {"action", "block"}, {"dest_port", "70000"}}, "/ui/rules?error=invalid+dest_port%3A+70000"},
  };
  for (const auto& c : cases) EXPECT_EQ(console.post("/ui/rules", c.form).Get("Location"), c.location);
  auto rules = console.rules().List();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Priority, 0);
  EXPECT_EQ(rules[0].Direction, "both");
  EXPECT_TRUE(rules[0].Enabled);

  // An edit keeps a disabled rule disabled.
  rules[0].Enabled = false;
  console.rules().Update(rules[0]);
  EXPECT_EQ(console.post("/ui/rules/" + rules[0].ID, {{"name", "r2"}, {"action", "allow"}}).Get("Location"),
            "/ui/rules");
  auto stored = console.rules().Get(rules[0].ID);
  EXPECT_EQ(stored->Name, "r2");
  EXPECT_FALSE(stored->Enabled);
  EXPECT_NE(console.get("/htmx/rules").Body.find("r2"), std::string::npos);

  TempDir tmp2;
  Console failing(tmp2, {.failingRules = true});
  EXPECT_EQ(failing.post("/ui/rules", {{"name", "r"}, {"action", "block"}}).Get("Location"),
            "/ui/rules?error=Failed+to+save+rule");
  EXPECT_EQ(failing.post("/ui/rules/x", {{"name", "r"}, {"action", "block"}}).Get("Location"),
            "/ui/rules?error=Failed+to+update+rule");
  EXPECT_EQ(failing.post("/ui/rules/x/delete", {}).Get("Location"), "/ui/rules?error=Failed+to+delete+rule");
}

TEST(ProtectionPages, ServiceProfiles) {
  TempDir tmp;
  Console console(tmp);
  EXPECT_EQ(console.post("/ui/services", {{"ip", "192.0.2.5"}}).Get("Location"),
            "/ui/services?error=IP+and+service+type+required");
  EXPECT_EQ(console.post("/ui/services", {{"ip", "web-server"}, {"service_type", "web"}}).Get("Location"),
            "/ui/services?error=invalid+ip%3A+web-server");
  EXPECT_EQ(console.post("/ui/services", {{"ip", "192.0.2.5"}, {"service_type", "web"}, {"packet_rate_z", "4.5"}})
                .Get("Location"),
            "/ui/services?success=Service+profile+added");
  auto p = console.services().GetByIP("192.0.2.5");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PacketRateZ, 4.5);
  console.post("/ui/services/" + p->ID, {{"packet_rate_z", "x"}});
  EXPECT_EQ(console.services().Get(p->ID)->PacketRateZ, 4.5);
  console.post("/ui/services/" + p->ID, {{"packet_rate_z", ""}, {"ip", "192.0.2.6"}});
  auto moved = console.services().GetByIP("192.0.2.6");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->PacketRateZ);
  EXPECT_FALSE(console.services().GetByIP("192.0.2.5"));
}

TEST(ProtectionPages, HTMXRefusalsSendThePageAway) {
  TempDir tmp;
  Console console(tmp);
  console.post("/ui/protected", {{"prefix", "192.0.2.0/24"}, {"customer_id", "c1"}});
  auto p = console.protectedStore().GetByIP("192.0.2.0/24");
  ASSERT_TRUE(p);
  auto r = console.post("/ui/protected/" + p->ID + "/delete", {}, true, false);
  EXPECT_EQ(r.StatusCode, 403);
  EXPECT_EQ(r.Get("HX-Redirect"), "/ui/protected?error=Invalid+CSRF+token");
  console.becomeViewer();
  r = console.post("/ui/protected/" + p->ID + "/delete", {}, true);
  EXPECT_EQ(r.Get("HX-Redirect"), "/ui/protected?error=Permission+denied");
  EXPECT_TRUE(console.protectedStore().Get(p->ID));
  // A plain form post keeps the redirect.
  r = console.post("/ui/protected/" + p->ID + "/delete", {});
  EXPECT_EQ(r.Get("Location"), "/ui/protected?error=Permission+denied");
}

TEST(Pages, EveryPageAndFragmentRenders) {
  TempDir tmp;
  Console console(tmp);
  console.post("/ui/networks", {{"prefix", "192.0.2.0/24"}, {"name", "<n>"}});
  console.post("/ui/protected", {{"prefix", "192.0.2.10"}, {"customer_id", "<c>"}, {"protection_mode", "scrub"}});
  console.post("/ui/rules", {{"name", "<r>"}, {"action", "rate-limit"}});
  console.post("/ui/services", {{"ip", "192.0.2.5"}, {"service_type", "dns"}, {"baseline_alpha", "0.25"}});
  console.post("/ui/webhooks", {{"url", "http://127.0.0.1:9/<w>"}, {"secret", "s"}, {"events", "attack_ended"}});
  console.post("/ui/whitelist", {{"prefix", "198.51.100.1"}, {"description", "<d>"}});
  struct Case {
    std::string path;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"/ui/networks", {"&lt;n&gt;", "1 prefix configured"}},
      {"/ui/protected", {"192.0.2.10<", "&lt;c&gt;", "scrub", "Remove protection for 192.0.2.10?"}},
      {"/htmx/protected", {"192.0.2.10<", "bg-purple-900"}},
      {"/ui/rules", {"&lt;r&gt;", "bg-yellow-900"}},
      {"/ui/services", {"1 profile configured", "0.25", "badge-dns", "Delete profile for 192.0.2.5?"}},
      {"/ui/webhooks", {"/&lt;w&gt;", "attack_ended", "Never"}},
      {"/htmx/webhooks", {"/&lt;w&gt;"}},
      {"/ui/whitelist", {"1 entry configured", "&lt;d&gt;", "Remove whitelist entry 198.51.100.1?"}},
  };
  for (const auto& c : cases) {
    auto r = console.get(c.path);
    EXPECT_EQ(r.StatusCode, 200) << c.path;
    for (const auto& text : c.shows) EXPECT_NE(r.Body.find(text), std::string::npos) << c.path << ": " << text;
  }
}

// ---- webhooks and whitelist --------------------------------------------------------

// Counts the posts it receives per path.
class Receiver {
 public:
  Receiver() {
    router_.Post("/:name", [this](http::Context& c) {
      std::lock_guard lock(mu_);
      ++posts_[c.Param("name")];
      c.String(c.Param("name") == "broken" ? 500 : 200, "ok");
    });
    server_ = std::make_unique<torvane::testing::RouterServer>(router_);
  }
  int posts(const std::string& name) {
    std::lock_guard lock(mu_);
    return posts_[name];
  }
  std::string url(const std::string& path) const { return server_->url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, int> posts_;
  http::Router router_;
  std::unique_ptr<torvane::testing::RouterServer> server_;
};

TEST(WebhookPages, GeneratedSecretIsShownOnceAndNeverInAURL) {
  TempDir tmp;
  Console console(tmp);
  Receiver rx;
  auto r = console.post("/ui/webhooks", {{"url", rx.url("/a")}, {"events", "attack_detected"}});
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  auto hooks = console.webhooks().List();
  ASSERT_EQ(hooks.size(), 1u);
  const std::string secret = hooks[0].Secret;
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(r.Body.find(secret), std::string::npos);
  EXPECT_EQ(console.get("/ui/webhooks").Body.find(secret), std::string::npos);
  EXPECT_EQ(console.get("/htmx/webhooks").Body.find(secret), std::string::npos);

  // A secret the operator gave is not echoed: the answer is the redirect.
  r = console.post("/ui/webhooks", {{"url", rx.url("/b")}, {"secret", "mine"}});
  EXPECT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.Get("Location"), "/ui/webhooks");
  EXPECT_EQ(console.post("/ui/webhooks", {{"url", "javascript:alert(1)"}}).Get("Location"),
            "/ui/webhooks?error=Invalid+webhook+URL");
}

// A receiver written as an IPv6 transition form is judged by the IPv4 host
// it reaches: create and edit refuse it, and nothing is stored or changed.
TEST(WebhookPages, TransitionFormsOfRefusedHostsAreRefused) {
  TempDir tmp;
  Console console(tmp);
  Receiver rx;
  console.post("/ui/webhooks", {{"url", rx.url("/kept")}, {"secret", "s"}});
  const auto kept = console.webhooks().List().at(0);
  const std::pair<const char*, const char*> refused[] = {
      {"http://[::ffff:0:a9fe:a9fe]/x", "link-local"}, {"http://[::ffff:0:0.0.0.0]/", "unspecified"},
      {"http://[::ffff:0:e000:1]/", "multicast"},      {"http://[::ffff:0:ffff:ffff]/", "broadcast"},
      {"http://[64:ff9b::a9fe:a9fe]/", "link-local"},  {"http://[2002:a9fe:a9fe::1]/", "link-local"},
  };
  for (const auto& [url, kind] : refused) {
    SCOPED_TRACE(url);
    for (const std::string& path : {std::string("/ui/webhooks"), "/ui/webhooks/" + kept.ID}) {
      const std::string location = console.post(path, {{"url", url}, {"secret", "s"}}).Get("Location");
      EXPECT_TRUE(location.starts_with("/ui/webhooks?error=Webhook+URL+not+allowed")) << location;
      EXPECT_NE(location.find(kind), std::string::npos) << location;
    }
  }
  auto hooks = console.webhooks().List();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].URL, rx.url("/kept"));
}

TEST(WebhookPages, EditKeepsEnabledAndRefusesEmptyURL) {
  TempDir tmp;
  Console console(tmp);
  Receiver rx;
  console.post("/ui/webhooks", {{"url", rx.url("/a")}, {"secret", "s"}});
  auto w = console.webhooks().List().at(0);
  w.Enabled = false;
  console.webhooks().Update(w);
  EXPECT_EQ(console.post("/ui/webhooks/" + w.ID, {{"url", ""}}).Get("Location"),
            "/ui/webhooks?error=Webhook+URL+is+required");
  EXPECT_EQ(console.post("/ui/webhooks/" + w.ID, {{"url", rx.url("/c")}, {"events", "attack_ended"}}).Get("Location"),
            "/ui/webhooks?success=Webhook+updated");
  auto stored = console.webhooks().Get(w.ID);
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->URL, rx.url("/c"));
  EXPECT_EQ(stored->Secret, "s");
  EXPECT_EQ(console.post("/ui/webhooks/nope", {{"url", rx.url("/c")}}).Get("Location"),
            "/ui/webhooks?error=Webhook+not+found");
}

TEST(WebhookPages, TestDeliversOnlyToTheChosenWebhookAndShowsTheOutcome) {
  TempDir tmp;
  Console console(tmp);
  Receiver rx;
  console.post("/ui/webhooks", {{"url", rx.url("/a")}, {"secret", "s"}, {"events", "attack_detected"}});
  console.post("/ui/webhooks", {{"url", rx.url("/broken")}, {"secret", "s"}, {"events", "attack_detected"}});
  std::string a, broken;
  for (const auto& w : console.webhooks().List()) (w.URL.ends_with("/a") ? a : broken) = w.ID;
  EXPECT_EQ(console.post("/ui/webhooks/" + a + "/test", {}).Get("Location"),
            "/ui/webhooks?success=Test+delivery+succeeded+%28HTTP+200%29");
  EXPECT_EQ(rx.posts("a"), 1);
  EXPECT_EQ(rx.posts("broken"), 0);
  EXPECT_EQ(console.post("/ui/webhooks/" + broken + "/test", {}).Get("Location"),
            "/ui/webhooks?error=Test+delivery+failed%3A+HTTP+500");
  EXPECT_EQ(rx.posts("a"), 1);
  EXPECT_EQ(console.webhooks().Get(a)->TotalDeliveries, 1);

  EXPECT_EQ(console.post("/ui/webhooks/" + a + "/delete", {}).Get("Location"), "/ui/webhooks");
  EXPECT_FALSE(console.webhooks().Get(a));
}

// A URL's user-info and query values are for the request only: the page,
// its edit form, the test's toast and the logs show them masked, and the
// masked form posted back keeps the stored URL whole.
TEST(WebhookPages, CredentialsInTheURLAreShownAndLoggedMasked) {
  TempDir tmp;
  Console console(tmp);
  const std::string secretURL = "http://hook-user:hunter2pw@127.0.0.1:1/in?token=tok3n99&channel=ops";
  const std::string shown = "http://***@127.0.0.1:1/in?token=***&amp;channel=***";
  console.post("/ui/webhooks", {{"url", secretURL}, {"secret", "s"}, {"events", "attack_detected"}});
  auto hooks = console.webhooks().List();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].URL, secretURL) << "stored whole: the deliveries use it";
  for (const char* path : {"/ui/webhooks", "/htmx/webhooks"}) {
    std::string body = console.get(path).Body;
    EXPECT_EQ(body.find("hunter2pw"), std::string::npos) << path;
    EXPECT_EQ(body.find("tok3n99"), std::string::npos) << path;
    EXPECT_NE(body.find(shown), std::string::npos) << path;
  }
  // The form posts the masked URL back unchanged: the stored one stays.
  console.post("/ui/webhooks/" + hooks[0].ID,
               {{"url", "http://***@127.0.0.1:1/in?token=***&channel=***"}, {"events", "attack_detected"}});
  EXPECT_EQ(console.webhooks().Get(hooks[0].ID)->URL, secretURL);
  // A failed delivery (nothing listens on port 1) names the URL masked.
  auto test = console.post("/ui/webhooks/" + hooks[0].ID + "/test", {});
  EXPECT_NE(test.Get("Location").find("error="), std::string::npos);
  EXPECT_EQ(test.Get("Location").find("hunter2pw"), std::string::npos);
  EXPECT_EQ(test.Get("Location").find("tok3n99"), std::string::npos);
  // A prefix import from such a URL logs it masked too.
  console.post("/ui/networks/import", {{"url", "http://list-user:listpw77@127.0.0.1:1/l?key=k3y55"}});
  const std::string logged = console.logged();
  EXPECT_NE(logged.find("Failed to fetch prefix URL"), std::string::npos) << logged;
  for (const char* secret : {"hunter2pw", "tok3n99", "listpw77", "k3y55"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
}

// The masks of an edited URL stand for the stored credentials only while
// the URL points where the stored one does: moved elsewhere, the edit is
// refused and the stored URL stays, since the credentials were given for
// that receiver alone.
TEST(WebhookPages, AMaskedURLKeepsItsCredentialsOnlyAtTheSameAddress) {
  TempDir tmp;
  Console console(tmp);
  // Where a moved URL would send the credentials: a real listener.
  torvane::testing::TCPListener listener;
  const std::string secretURL = "http://hook-user:hunter2pw@127.0.0.1:1/in?token=tok3n99";
  struct Case {
    const char* name;
    std::string posted;
    std::string stored;  // the stored URL after the edit
    bool refused;
  } cases[] = {
      {"new host", "http://***@localhost:1/in?token=***", secretURL, true},
      {"new port, a listener's", "http://***@127.0.0.1:" + std::to_string(listener.port()) + "/in?token=***", secretURL,
       true},
      {"only the token masked, new host", "http://u:p@localhost:1/in?token=***", secretURL, true},
      {"same address, new path", "http://***@127.0.0.1:1/v2?token=***",
       "http://hook-user:hunter2pw@127.0.0.1:1/v2?token=tok3n99", false},
  };
  for (const auto& c : cases) {
    console.post("/ui/webhooks", {{"url", secretURL}, {"secret", "s"}, {"events", "attack_detected"}});
    std::string id;
    for (const auto& w : console.webhooks().List())
      if (w.URL == secretURL) id = w.ID;
    ASSERT_FALSE(id.empty()) << c.name;
    auto r = console.post("/ui/webhooks/" + id, {{"url", c.posted}, {"events", "attack_detected"}});
    const std::string location = r.Get("Location");
    if (c.refused) {
      EXPECT_NE(location.find("error="), std::string::npos) << c.name << ": " << location;
      EXPECT_EQ(location.find("Webhook+updated"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(location, "/ui/webhooks?success=Webhook+updated") << c.name;
    }
    EXPECT_EQ(console.webhooks().Get(id)->URL, c.stored) << c.name;
    console.post("/ui/webhooks/" + id + "/delete", {});
  }
  EXPECT_EQ(listener.accepted(), 0) << "nothing was sent to the listener";
}

// What no component acts on is refused by the pages with the REST API's
// reason; the edges of each range are taken.
TEST(ProtectionPages, ValuesNoComponentActsOnAreRefusedWithTheFieldNamed) {
  TempDir tmp;
  Console console(tmp);
  Receiver rx;
  const std::string text4097(4097, 'd'), name257(257, 's');
  struct Case {
    std::string page;
    Form form;
    std::string refusal;  // empty: saved
  };
  const Case cases[] = {
      {"/ui/rules", {{"name", "r"}, {"action", "explode"}}, "action: \"explode\" is none of block, allow, rate-limit"},
      {"/ui/rules",
       {{"name", "r"}, {"action", "block"}, {"direction", "sideways"}},
       "direction: \"sideways\" is none of inbound, outbound, both"},
      {"/ui/rules", {{"name", "r"}, {"action", "rate-limit"}, {"direction", "inbound"}}, ""},
      {"/ui/services",
       {{"ip", "192.0.2.5"}, {"service_type", "toaster"}},
       "service_type: \"toaster\" is none of generic, web, game, dns, voip, mail, streaming"},
      {"/ui/services",
       {{"ip", "192.0.2.5"}, {"service_type", "web"}, {"baseline_alpha", "5"}},
       "baseline_alpha: 5 is not above 0 and at most 1"},
      {"/ui/services",
       {{"ip", "192.0.2.5"}, {"service_type", "web"}, {"packet_rate_z", "-3"}},
       "packet_rate_z: -3 is not above 0"},
      {"/ui/services",
       {{"ip", "192.0.2.5"}, {"service_type", "web"}, {"min_baseline_samples", "-1"}},
       "min_baseline_samples: -1 is not 0 or more"},
      {"/ui/services",
       {{"ip", "192.0.2.5"}, {"service_type", "web"}, {"description", text4097}},
       "description is longer than 4096 bytes"},
      {"/ui/services",
       {{"ip", "192.0.2.5"},
        {"service_type", "game"},
        {"baseline_alpha", "1"},
        {"packet_rate_z", "0.001"},
        {"min_baseline_samples", "0"}},
       ""},
      {"/ui/webhooks",
       {{"url", rx.url("/a")}, {"events", "explode"}, {"secret", "s"}},
       "events: \"explode\" is none of attack_detected, attack_ended, mitigation_applied, mitigation_removed"},
      {"/ui/webhooks", {{"url", rx.url("/a")}, {"secret", name257}}, "secret is longer than 256 bytes"},
      {"/ui/webhooks", {{"url", rx.url("/a")}, {"events", "mitigation_applied"}, {"secret", "s"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " " + body(c.form).substr(0, 200));
    const std::string location = console.post(c.page, c.form).Get("Location");
    if (c.refusal.empty()) {
      EXPECT_EQ(location.find("error="), std::string::npos) << location;
    } else {
      EXPECT_EQ(location, c.page + "?error=" + QueryEscape(c.refusal));
    }
  }
  ASSERT_EQ(console.rules().List().size(), 1u);
  ASSERT_EQ(console.services().List().size(), 1u);
  ASSERT_EQ(console.webhooks().List().size(), 1u);

  // An edit is held to the same rules and leaves the record as it was.
  const auto rule = console.rules().List().at(0);
  EXPECT_EQ(console.post("/ui/rules/" + rule.ID, {{"name", "r"}, {"action", "explode"}}).Get("Location"),
            "/ui/rules?error=" + QueryEscape("action: \"explode\" is none of block, allow, rate-limit"));
  const auto profile = console.services().List().at(0);
  EXPECT_EQ(console.post("/ui/services/" + profile.ID, {{"baseline_alpha", "0"}}).Get("Location"),
            "/ui/services?error=" + QueryEscape("baseline_alpha: 0 is not above 0 and at most 1"));
  const auto hook = console.webhooks().List().at(0);
  EXPECT_EQ(console.post("/ui/webhooks/" + hook.ID, {{"url", rx.url("/a")}, {"events", "explode"}}).Get("Location"),
            "/ui/webhooks?error=" + QueryEscape("events: \"explode\" is none of attack_detected, attack_ended, "
                                                "mitigation_applied, mitigation_removed"));
  EXPECT_EQ(console.rules().Get(rule.ID)->Action, "rate-limit");
  EXPECT_EQ(console.services().Get(profile.ID)->BaselineAlpha, 1.0);
  EXPECT_EQ(console.webhooks().Get(hook.ID)->Events, (std::vector<std::string>{"mitigation_applied"}));
}

TEST(WhitelistPages, EntriesReloadTheMatcher) {
  TempDir tmp;
  Console console(tmp);
  EXPECT_EQ(console.post("/ui/whitelist", {{"prefix", "192.0.2.0/33"}}).Get("Location"),
            "/ui/whitelist?error=Invalid+IP+or+CIDR+prefix");
  EXPECT_EQ(console.post("/ui/whitelist", {{"prefix", "192.0.2.1"}}).Get("Location"), "/ui/whitelist");
  EXPECT_EQ(console.post("/ui/whitelist", {{"prefix", "198.51.100.0/24"}, {"description", "a"}}).Get("Location"),
            "/ui/whitelist");
  EXPECT_EQ(console.post("/ui/whitelist", {{"prefix", "198.51.100.0/24"}, {"description", "b"}}).Get("Location"),
            "/ui/whitelist");
  auto entries = console.whitelist().List();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(console.matcher().Contains("192.0.2.1"));
  EXPECT_TRUE(console.matcher().Contains("198.51.100.9"));
  for (const auto& e : entries) console.post("/ui/whitelist/" + e.ID + "/delete", {});
  EXPECT_FALSE(console.matcher().Contains("192.0.2.1"));

  TempDir tmp2;
  Console broken(tmp2, {.unlistableWhitelist = true});
  EXPECT_EQ(broken.post("/ui/whitelist", {{"prefix", "192.0.2.1"}}).Get("Location"),
            "/ui/whitelist?error=Entry+saved%2C+but+the+running+whitelist+was+not+reloaded");
  EXPECT_EQ(broken.unlistable().saved.size(), 1u);
}

}  // namespace
}  // namespace torvane::web
