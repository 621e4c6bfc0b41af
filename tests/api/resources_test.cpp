// Rules, service profiles, scrub rules, webhooks and the whitelist over a
// real server and a real SQLite file.
#include <gtest/gtest.h>

#include <condition_variable>

#include "api_fixture.h"
#include "http_test_server.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/whitelist.h"
#include "storage/rules_db.h"
#include "storage/scrub_rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"
#include "webhook/manager.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;

// Runs the resource handlers against stores that share one SQLite database, so a test can compare
// an HTTP answer with what was really stored, or write a row past the API and see how it is
// served. f comes first because the stores below are initialised from its database and clock.
// start() hands the server pointers to these members and fills the two keys, so it has to run
// before get() or send(). The rows and the clock can still be changed from the test once the
// server is up.
class Resources : public ::testing::Test {
 protected:
  APIFixture f;
  storage::RuleDBStore rules{f.db->DB()};
  storage::ServiceProfileDBStore profiles{f.db->DB(), f.clock};
  storage::ScrubRuleDBStore scrub{f.db->DB(), f.clock};
  storage::WebhookDBStore webhooks{f.db->DB(), f.clock};
  storage::WhitelistDBStore whitelist{f.db->DB()};
  mitigation::WhitelistMatcher matcher;
  std::string admin, viewer;

  void start(webhook::Manager* webhookMgr = nullptr) {
    admin = f.addKey("admin");
    viewer = f.addKey("viewer");
    f.Start([&](node::Components& d, Settings&) {
      d.storage.ruleStore = &rules;
      d.storage.serviceProfileStore = &profiles;
      d.storage.scrubRuleStore = &scrub;
      d.storage.whitelistStore = &whitelist;
      d.mitigation.whitelistMatcher = &matcher;
      // Store and manager are set together or not at all. Most tests here pass no manager and so
      // run without the webhook routes, which exist only when a webhook store is set.
      if (webhookMgr) {
        d.storage.webhookStore = &webhooks;
        d.mitigation.webhookMgr = webhookMgr;
      }
    });
  }
  http::Response get(const std::string& path) { return f.call("GET", path, APIFixture::bearer(admin)); }
  http::Response send(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& key = "") {
    // An empty key stands for the admin key, so a test names a key only when it wants another
    // role, as the viewer test does.
    auto h = APIFixture::bearer(key.empty() ? admin : key);
    h.emplace_back("Content-Type", "application/json");
    return f.call(method, path, h, body);
  }
  static base::Json json(const http::Response& r) { return base::Parse(r.Body); }
  // Gives an empty string when the answer has no error member, so a comparison with an expected
  // text then fails with a readable difference instead of throwing.
  static std::string error(const http::Response& r) { return json(r).value("error", ""); }
};

// ---- rules ------------------------------------------------------------------------

TEST_F(Resources, RuleCreateStoresWhatWasPostedWithDefaults) {
  start();
  // An empty rule list is an empty array, while the scrub rule and whitelist lists answer null
  // when empty. Clients can see the difference, so the exact body is compared.
  EXPECT_EQ(get("/api/v1/rules").Body, "[]");

  auto r = send("POST", "/api/v1/rules", R"({"name":"r1","action":"rate-limit","dest_port":53,"priority":5})");
  ASSERT_EQ(r.StatusCode, 201) << r.Body;
  auto created = json(r);
  EXPECT_EQ(created["direction"], "both");
  EXPECT_EQ(created["action"], "rate-limit");
  EXPECT_EQ(created["enabled"], true);
  auto stored = rules.Get(created["id"].get<std::string>());
  ASSERT_TRUE(stored);
  // Compares the whole record, so a default that is filled into the answer but not saved, or the
  // reverse, shows up for whichever field it concerns.
  EXPECT_EQ(stored->ToJson(), created);

  auto second = send("POST", "/api/v1/rules", R"({"name":"r2","action":"block","priority":9,"direction":"inbound"})");
  ASSERT_EQ(second.StatusCode, 201);
  // r2 was posted last with priority 9 against 5 for r1, so its first place cannot come from
  // insertion order.
  auto list = json(get("/api/v1/rules"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "r2");  // highest priority first
  EXPECT_EQ(list[0]["direction"], "inbound");
}

TEST_F(Resources, RuleBodiesAreCheckedOnCreateAndUpdate) {
  start();
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"action":"block"})", "missing required field name"},
      {R"({"name":"","action":""})",
       "missing required field name\n"
       "missing required field action"},
      {R"({"name":"x","action":"block","dest_port":"80"})",
       "invalid value for field dest_port: expected an integer, got string"},
      {R"({"name":"x","action":"block","dest_port":70000})", "invalid dest_port: 70000"},
      {R"({"name":"x","action":"block","dest_port":-1})", "invalid dest_port: -1"},
      {R"({"name":"x","action":"block","source_ip":"10.0.0.300"})", "invalid source_ip: 10.0.0.300"},
      {R"({"name":"x","action":"block","dest_ip":"10.0.0.0/8"})", "invalid dest_ip: 10.0.0.0/8"},
      {R"({"name":"x","action":"block","source_cidr":"10.0.0.0/33"})", "invalid source_cidr: 10.0.0.0/33"},
      {R"({"name":"x","action":"block","dest_cidr":"nowhere"})", "invalid dest_cidr: nowhere"},
      {"", "EOF"},
  };
  // The updates need a rule that exists, because an unknown id has an answer of its own, 404. The
  // name "keep" is also what is read back below to show that no refused update got through.
  auto made = json(send("POST", "/api/v1/rules", R"({"name":"keep","action":"block","protocol":"udp"})"));
  std::string id = made["id"];
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto c = send("POST", "/api/v1/rules", tc.body);
    EXPECT_EQ(c.StatusCode, 400);
    EXPECT_EQ(error(c), tc.error);
    auto u = send("PUT", "/api/v1/rules/" + id, tc.body);
    EXPECT_EQ(u.StatusCode, 400);
    EXPECT_EQ(error(u), tc.error);
  }
  // Ten bodies sent two ways make twenty refused requests; the one rule left is the one made
  // before the loop.
  EXPECT_EQ(rules.List().size(), 1u);
  EXPECT_EQ(rules.Get(id)->Name, "keep");
  // Good prefixes and addresses of both families pass.
  EXPECT_EQ(
      send("POST", "/api/v1/rules",
           R"({"name":"ok","action":"allow","source_ip":"2001:db8::1","dest_cidr":"203.0.113.0/24","dest_port":65535})")
          .StatusCode,
      201);
}

TEST_F(Resources, RuleUpdateReplacesTheDefinitionAndKeepsTheRest) {
  // Saved straight through the store, because the test needs a match count and timestamps in the
  // past that it can set itself. Protocol, port and direction get values other than the defaults
  // so that a reset can be told from a field that was kept.
  models::Rule r;
  r.ID = "r1";
  r.Name = "old";
  r.Action = "block";
  r.Protocol = "udp";
  r.DestPort = 53;
  r.Direction = "inbound";
  r.Enabled = true;
  r.TotalMatches = 7;
  // One hour behind the clock, so an updated_at equal to the current time proves that the update
  // wrote it.
  r.CreatedAt = r.UpdatedAt = f.clock.Now() - 1h;
  rules.Save(r);
  start();

  // The body leaves out protocol, dest_port, direction and enabled. The first two fall back to
  // empty and 0, since an update replaces the definition; direction, the enabled flag and the
  // match count survive.
  auto u = send("PUT", "/api/v1/rules/r1", R"({"name":"new","action":"rate-limit"})");
  ASSERT_EQ(u.StatusCode, 200) << u.Body;
  auto stored = rules.Get("r1");
  EXPECT_EQ(stored->Name, "new");
  EXPECT_EQ(stored->Protocol, "");
  EXPECT_EQ(stored->DestPort, 0);
  EXPECT_EQ(stored->Direction, "inbound");  // an empty direction keeps it
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->TotalMatches, 7);
  EXPECT_EQ(json(u)["updated_at"], base::TimeJson(f.clock.Now()));

  // The order matters: r1 is deleted by the fourth case and the fifth then finds it gone. Deleting
  // an id that does not exist gets the same 200 as a real delete, so a repeated delete is no error
  // for the client.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/v1/rules/nope", "", 404, R"({"error":"rule not found"})"},
      {"PUT", "/api/v1/rules/nope", R"({"name":"a","action":"b"})", 404, R"({"error":"rule not found"})"},
      {"DELETE", "/api/v1/rules/nope", "", 200, R"({"status":"deleted"})"},
      {"DELETE", "/api/v1/rules/r1", "", 200, R"({"status":"deleted"})"},
      {"GET", "/api/v1/rules/r1", "", 404, R"({"error":"rule not found"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = send(tc.method, tc.path, tc.body);
    EXPECT_EQ(res.StatusCode, tc.status);
    EXPECT_EQ(res.Body, tc.answer);
  }
}

TEST_F(Resources, ViewerMayReadRulesButNotWriteThem) {
  start();
  EXPECT_EQ(send("POST", "/api/v1/rules", R"({"name":"x","action":"block"})", viewer).StatusCode, 403);
  EXPECT_EQ(f.call("GET", "/api/v1/rules", APIFixture::bearer(viewer)).StatusCode, 200);
  // Looks in the store itself: a 403 sent after the rule had been saved would pass the status
  // check alone.
  EXPECT_TRUE(rules.List().empty());
}

TEST_F(Resources, RuleStoreFailuresAnswer500) {
  start();
  auto made = json(send("POST", "/api/v1/rules", R"({"name":"x","action":"block"})"));
  // With the table gone every later statement on it fails, which gives real store errors without a
  // fake store. The create above had to come first, while the table still existed.
  f.db->DB().Exec("DROP TABLE rules");
  // The lookup of a single rule answers 404 even now, while save, list and delete report 500 with
  // a fixed text that does not show the database's own message.
  struct Case {
    std::string method, path, body, error;
    int status;
  } cases[] = {
      {"POST", "/api/v1/rules", R"({"name":"x","action":"block"})", "failed to save rule", 500},
      {"GET", "/api/v1/rules", "", "failed to list rules", 500},
      {"DELETE", "/api/v1/rules/x", "", "failed to delete rule", 500},
      {"GET", "/api/v1/rules/x", "", "rule not found", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = send(tc.method, tc.path, tc.body);
    EXPECT_EQ(res.StatusCode, tc.status);
    EXPECT_EQ(error(res), tc.error);
  }
  // Only the POST inside the loop fails to save; the one before the drop succeeded, so exactly one
  // line is expected.
  EXPECT_EQ(f.log.count("Failed to save rule"), 1);
}

// ---- service profiles -----------------------------------------------------------

TEST_F(Resources, ServiceProfilesCreateListAndUpdate) {
  start();
  // Unlike the rule list this answer is an object, and its profiles member is null rather than an
  // empty array when there are none.
  auto empty = json(get("/api/v1/services"));
  EXPECT_TRUE(empty["profiles"].is_null());
  EXPECT_EQ(empty["total"], 0);

  auto c = send("POST", "/api/v1/services",
                R"({"ip":"203.0.113.5","service_type":"web","packet_rate_z":4.5,"min_packet_rate":1000})");
  ASSERT_EQ(c.StatusCode, 201) << c.Body;
  std::string id = json(c)["id"];
  EXPECT_EQ(json(c)["packet_rate_z"], 4.5);

  // A second create for the address updates the stored profile; the answer
  // carries the id the store holds.
  auto again = send("POST", "/api/v1/services", R"({"ip":"203.0.113.5","service_type":"dns"})");
  ASSERT_EQ(again.StatusCode, 201);
  EXPECT_EQ(json(again)["id"], id);
  EXPECT_EQ(json(again)["service_type"], "dns");
  // The second create left packet_rate_z out, so the 4.5 from the first is gone, and an unset
  // override is omitted from the JSON instead of being written as null.
  EXPECT_FALSE(json(again).contains("packet_rate_z"));
  EXPECT_EQ(profiles.Count(), 1);

  // Only a description: it changes and the overrides go.
  ASSERT_EQ(send("PUT", "/api/v1/services/" + id, R"({"packet_rate_z":2})").StatusCode, 200);
  // The update just before set packet_rate_z to 2, so there is an override to lose here. The
  // service type is not in this body either, yet it stays: left-out overrides are cleared, a
  // left-out type or address is kept.
  auto u = send("PUT", "/api/v1/services/" + id, R"({"description":"edge web"})");
  ASSERT_EQ(u.StatusCode, 200);
  auto stored = profiles.Get(id);
  EXPECT_EQ(stored->Description, "edge web");
  EXPECT_FALSE(stored->PacketRateZ);
  EXPECT_EQ(stored->ServiceType, "dns");

  // Moving to a free address keeps the id; onto a held one fails.
  ASSERT_EQ(send("POST", "/api/v1/services", R"({"ip":"198.51.100.0/24","service_type":"game"})").StatusCode, 201);
  // The profile is found under the new address and no longer under the old one, so the move
  // changes the row and does not add a second.
  auto moved = send("PUT", "/api/v1/services/" + id, R"({"ip":"203.0.113.6"})");
  ASSERT_EQ(moved.StatusCode, 200) << moved.Body;
  EXPECT_EQ(profiles.GetByIP("203.0.113.6")->ID, id);
  EXPECT_FALSE(profiles.GetByIP("203.0.113.5"));
  auto clash = send("PUT", "/api/v1/services/" + id, R"({"ip":"198.51.100.0/24"})");
  EXPECT_EQ(clash.StatusCode, 500);
  EXPECT_EQ(error(clash), "a profile for 198.51.100.0/24 exists already");
  // The refused move must leave the profile where it was, at the address from the move before, and
  // not half changed.
  EXPECT_EQ(profiles.GetByIP("203.0.113.6")->ID, id);

  auto list = json(get("/api/v1/services"));
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["profiles"][0]["ip"], "198.51.100.0/24");  // ordered by address text
}

TEST_F(Resources, ServiceProfileErrors) {
  start();
  // The resolve case also guards the routing: were "resolve" taken for a profile id, the answer
  // would be 404 "profile not found" and not 400 for the missing parameter. The -1 case shows that
  // the range check names the full unsigned 64-bit range.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/services", R"({"service_type":"web"})", 400, "missing required field ip"},
      {"POST", "/api/v1/services", R"({"ip":"host.example","service_type":"web"})", 400, "invalid ip: host.example"},
      {"POST", "/api/v1/services", R"({"ip":"10.0.0.1","service_type":"web","min_packet_rate":-1})", 400,
       "invalid value for field min_packet_rate: expected an integer from 0 to 18446744073709551615, got number -1"},
      {"GET", "/api/v1/services/none", "", 404, "profile not found"},
      {"PUT", "/api/v1/services/none", "not json", 404, "profile not found"},  // looked up before the body
      {"GET", "/api/v1/services/resolve", "", 400, "ip parameter required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    auto res = send(tc.method, tc.path, tc.body);
    EXPECT_EQ(res.StatusCode, tc.status);
    EXPECT_EQ(error(res), tc.error);
  }
  // Deleting an unknown profile succeeds, as it does for rules, but the body is {"deleted":true}
  // here and {"status":"deleted"} there.
  EXPECT_EQ(send("DELETE", "/api/v1/services/none").Body, R"({"deleted":true})");
}

TEST_F(Resources, ServiceDefaultsAndResolve) {
  start();
  auto defaults = json(get("/api/v1/services/defaults"));
  std::vector<std::string> types;
  for (auto& [k, v] : defaults.items()) types.push_back(k);
  // Sorted so that the comparison does not depend on the order in which the JSON object yields its
  // keys.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"dns", "game", "generic", "mail", "streaming", "voip", "web"}));
  // The byte 00000110 is cut into six-bit groups: 000001 is 1, or "B", and the remaining 10 padded
  // to 100000 is 32, or "g". Two "=" fill up the group of four.
  EXPECT_EQ(defaults["web"]["expected_protocols"], "Bg==");  // the byte 6 in Base64

  auto none = json(get("/api/v1/services/resolve?ip=192.0.2.1"));
  // An address without a profile is not an error: the profile is null and the generic defaults
  // apply.
  EXPECT_EQ(none["ip"], "192.0.2.1");
  EXPECT_TRUE(none["profile"].is_null());
  EXPECT_EQ(none["effective_defaults"], defaults["generic"]);

  // The override of 9 is chosen to differ from the built-in 3.5 for web, so the two checks below
  // can tell the profile's value from the default.
  send("POST", "/api/v1/services", R"({"ip":"192.0.2.2","service_type":"web","packet_rate_z":9})");
  auto web = json(get("/api/v1/services/resolve?ip=192.0.2.2"));
  EXPECT_EQ(web["profile"]["packet_rate_z"], 9);
  EXPECT_EQ(web["effective_defaults"]["packet_rate_z"], 3.5);  // overrides are not merged

  // A service type without built-in defaults is refused, so no profile
  // resolves to none.
  auto quake = send("POST", "/api/v1/services", R"({"ip":"192.0.2.3","service_type":"quake"})");
  EXPECT_EQ(quake.StatusCode, 400);
  EXPECT_EQ(error(quake), "service_type: \"quake\" is none of generic, web, game, dns, voip, mail, streaming");
  // The refused create left nothing behind, so this address resolves like one that was never
  // posted.
  auto resolved = json(get("/api/v1/services/resolve?ip=192.0.2.3"));
  EXPECT_TRUE(resolved["profile"].is_null());
  EXPECT_EQ(resolved["effective_defaults"], defaults["generic"]);
}

// ---- scrub rules ----------------------------------------------------------------

TEST_F(Resources, ScrubRuleListsAreNullWhenEmptyAndNewestFirst) {
  start();
  EXPECT_EQ(get("/api/v1/scrub-rules").Body, "null");
  EXPECT_EQ(get("/api/v1/scrub-rules/attack/a1").Body, "null");

  // Saves a rule for attack a1 whose creation time lies the given minutes after the clock. The
  // expiry is two hours ahead for each of them, so differences between the lists come from status,
  // target and age, not from expiry.
  auto rule = [&](const std::string& id, const std::string& target, const std::string& status, int minutes) {
    models::ScrubRule r;
    r.ID = id;
    r.AttackID = "a1";
    r.TargetIP = target;
    r.VectorType = "udp_flood";
    r.Action = "discard";
    r.Status = status;
    r.CreatedAt = r.UpdatedAt = r.RefreshedAt = f.clock.Now() + std::chrono::minutes(minutes);
    r.ExpiresAt = f.clock.Now() + 2h;
    scrub.Save(r);
  };
  // Saved oldest first, so "newest first" cannot be mere insertion order. The removed rule is the
  // newest of the three; if the active list did not filter by status, it would stand at the front.
  rule("old", "203.0.113.1", "active", 0);
  rule("new", "203.0.113.2", "active", 1);
  rule("gone", "203.0.113.3", "removed", 2);

  auto idsOf = [](const http::Response& r) {
    std::vector<std::string> out;
    for (const auto& e : base::Parse(r.Body)) out.push_back(e["id"]);
    return out;
  };
  EXPECT_EQ(idsOf(get("/api/v1/scrub-rules")), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(idsOf(get("/api/v1/scrub-rules?target_ip=203.0.113.1")), (std::vector<std::string>{"old"}));
  EXPECT_EQ(get("/api/v1/scrub-rules?target_ip=203.0.113.3").Body, "null");  // only withdrawn rules
  // The list for one attack is its history: it keeps removed rules, where the general list shows
  // only the active ones.
  auto byAttack = json(get("/api/v1/scrub-rules/attack/a1"));
  ASSERT_EQ(byAttack.size(), 3u);
  EXPECT_EQ(byAttack[0]["id"], "gone");
  EXPECT_EQ(byAttack[0]["status"], "removed");
}

// ---- whitelist ------------------------------------------------------------------

TEST_F(Resources, WhitelistCreateValidatesAndReplacesByPrefix) {
  start();
  EXPECT_EQ(get("/api/v1/whitelist").Body, "null");
  // Both families are taken, as single addresses and as prefixes. The leading space in one case
  // shows that input is not trimmed, and "host" that names are not resolved.
  struct Case {
    const char* prefix;
    int status;
  } cases[] = {
      {"198.51.100.7", 201}, {"2001:db8::/32", 201}, {"10.0.0.0/8", 201}, {"2001:db8::5", 201},
      {"10.0.0.300", 400},   {"10.0.0.0/33", 400},   {" 10.0.0.1", 400},  {"host", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto r = send("POST", "/api/v1/whitelist", base::Dump(base::Json{{"prefix", tc.prefix}}));
    EXPECT_EQ(r.StatusCode, tc.status);
    if (tc.status == 201) {
      EXPECT_EQ(json(r)["prefix"], tc.prefix);  // stored as posted
    } else {
      EXPECT_EQ(error(r), "Invalid IP or CIDR prefix");
    }
  }
  EXPECT_EQ(error(send("POST", "/api/v1/whitelist", R"({"description":"x"})")), "missing required field prefix");

  // Moves the clock so that the repeated prefix is newer than the other entries; without it they
  // would share one timestamp and the first place checked below would not be settled by age.
  f.clock.Advance(1s);
  auto again = send("POST", "/api/v1/whitelist", R"({"prefix":"10.0.0.0/8","description":"second"})");
  ASSERT_EQ(again.StatusCode, 201);
  auto list = json(get("/api/v1/whitelist"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], json(again)["id"]);
  EXPECT_EQ(list[0]["description"], "second");
  EXPECT_EQ(send("DELETE", "/api/v1/whitelist/none").Body, R"({"status":"deleted"})");
}

// Whitelist entries are canonical unicast networks or addresses; a default
// route (which would spare every source) is refused.
TEST_F(Resources, WhitelistPrefixInputs) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string prefixOrError;
  } cases[] = {
      {R"({"prefix":"2001:DB8::5"})", 201, "2001:db8::5"},
      {R"({"prefix":"192.0.2.0/024"})", 201, "192.0.2.0/24"},
      {R"({"prefix":"127.0.0.1"})", 201, "127.0.0.1"},
      {R"({"prefix":"0.0.0.0/0"})", 400, "Invalid IP or CIDR prefix: 0.0.0.0/0 is a default route"},
      {R"({"prefix":"::/0"})", 400, "Invalid IP or CIDR prefix: ::/0 is a default route"},
      {R"({"prefix":"198.51.100.7/24"})", 400,
       "Invalid IP or CIDR prefix: 198.51.100.7/24 has host bits set (the network is 198.51.100.0/24)"},
      {R"({"prefix":"224.0.0.1"})", 400, "Invalid IP or CIDR prefix: 224.0.0.1 overlaps multicast space (224.0.0.0/4)"},
      {R"({"prefix":"203.0.113.0/24","description":")" + std::string(5000, 'd') + R"("})", 400,
       "description is longer than 4096 bytes"},
  };
  for (const auto& tc : cases) {
    // Cut to 80 characters because one body is over 5000 bytes long and would flood the failure
    // output.
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto r = send("POST", "/api/v1/whitelist", tc.body);
    EXPECT_EQ(r.StatusCode, tc.status);
    if (tc.status == 201) {
      EXPECT_EQ(json(r)["prefix"], tc.prefixOrError);
    } else {
      EXPECT_EQ(error(r), tc.prefixOrError);
    }
  }
  // Only the first three cases were accepted.
  EXPECT_EQ(json(get("/api/v1/whitelist")).size(), 3u);
  // A rule name past its cap is refused before anything is stored.
  auto longName =
      send("POST", "/api/v1/rules", base::Dump(base::Json{{"name", std::string(1 << 20, 'r')}, {"action", "drop"}}));
  // The name is 1 << 20, or 1048576, bytes long. The error checked next is the one about the name,
  // so a body of this size still gets as far as the field checks.
  EXPECT_EQ(longName.StatusCode, 400);
  EXPECT_EQ(error(longName), "name is longer than 256 bytes");
}

TEST_F(Resources, WhitelistEditsReachTheScrubRuleGenerator) {
  start();
  config::ScrubbingConfig sc;
  // Gets the same matcher object that start() gave the server. That is the only link between the
  // two: an edit over HTTP has to update this matcher, not just the table, before the generator
  // can see it.
  mitigation::ScrubRuleGenerator gen(sc, &matcher, f.logger(), f.clock);
  models::Attack a;
  a.ID = "a";
  a.TargetIP = "203.0.113.9";
  a.TopSources = {"198.51.100.7", "192.0.2.200"};
  // Generates the rules afresh on each call and keeps just the source block rules, so each check
  // sees the matcher as it is at that moment.
  auto sources = [&] {
    std::vector<std::string> out;
    for (const auto& r : gen.GenerateRules(a))
      if (r.VectorType == models::AttackTypeSourceBlock) out.push_back(r.SourceIP);
    return out;
  };
  // The starting point: with an empty whitelist both sources are blocked, so a source missing
  // later is the work of the whitelist.
  ASSERT_EQ(sources(), (std::vector<std::string>{"198.51.100.7", "192.0.2.200"}));

  auto made = send("POST", "/api/v1/whitelist", R"({"prefix":"198.51.100.0/24"})");
  ASSERT_EQ(made.StatusCode, 201);
  EXPECT_EQ(sources(), (std::vector<std::string>{"192.0.2.200"}));

  // Deleting must take the entry out of the matcher too, or the source would stay spared until
  // something else refreshed it.
  ASSERT_EQ(send("DELETE", "/api/v1/whitelist/" + json(made)["id"].get<std::string>()).StatusCode, 200);
  EXPECT_EQ(sources(), (std::vector<std::string>{"198.51.100.7", "192.0.2.200"}));
}

TEST_F(Resources, WhitelistStoreFailureAnswers500WithItsText) {
  start();
  f.db->DB().Exec("DROP TABLE whitelist");
  for (auto [method, path, body] :
       {std::tuple{"GET", "/api/v1/whitelist", ""}, std::tuple{"POST", "/api/v1/whitelist", R"({"prefix":"10.0.0.1"})"},
        std::tuple{"DELETE", "/api/v1/whitelist/x", ""}}) {
    SCOPED_TRACE(path);
    auto r = send(method, path, body);
    EXPECT_EQ(r.StatusCode, 500);
    // Here the database's own message reaches the client, where the rule handlers answer a fixed
    // text. Only a part is searched for, so the wording around it may change.
    EXPECT_NE(error(r).find("no such table"), std::string::npos) << r.Body;
  }
}

// ---- webhooks -------------------------------------------------------------------

class Webhooks : public Resources {
 protected:
  struct Delivery {
    std::string path, body, signature;
  };
  // Guards got, which the receiver's handler fills on the server's thread while the test reads it
  // on its own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> got;
  // Declared after the mutex, the condition variable and the list: members are destroyed in
  // reverse order, so the receiver goes before the things its handler uses.
  torvane::testing::HttpTestServer receiver{[this](httplib::Server& s) {
    s.Post(R"(/hook/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block, before the notify, so a woken test thread does not run
        // straight into a mutex that is still held.
        std::lock_guard lock(mu);
        got.push_back({req.path, req.body, req.get_header_value("X-Webhook-Signature")});
      }
      cv.notify_all();
      res.status = 204;
    });
  }};
  std::unique_ptr<webhook::Manager> manager;

  // The manager has to exist before start() passes its pointer to the server. Since start() is
  // called here, the webhook tests do not call it themselves.
  void SetUp() override {
    config::WebhookConfig wc;
    wc.Enabled = true;
    manager = std::make_unique<webhook::Manager>(wc, f.logger(), webhooks, f.clock);
    manager->Start();
    start(manager.get());
  }
  void TearDown() override { manager->Stop(); }
  // Waits up to 60 seconds for at least n deliveries and returns false on timeout. It takes mu
  // itself, so the caller must not hold it. More than n also passes, which is why tests that need
  // an exact number check the size afterwards.
  bool waitDeliveries(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return got.size() >= n; });
  }
};

TEST_F(Webhooks, SecretShownOnceThenMasked) {
  EXPECT_EQ(get("/api/v1/webhooks").Body, "[]");
  auto gen =
      send("POST", "/api/v1/webhooks", R"({"url":")" + receiver.url("/hook/a") + R"(","events":["attack_detected"]})");
  ASSERT_EQ(gen.StatusCode, 201) << gen.Body;
  // The request named no secret, so one is generated: 64 lower-case hex digits, which is 32 bytes.
  // The store holds it in the clear under the id from the answer.
  std::string secret = json(gen)["secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(webhooks.Get(json(gen)["id"])->Secret, secret);

  // Makes the second webhook newer, so that the order of the list is settled by age.
  f.clock.Advance(1s);
  auto posted = send("POST", "/api/v1/webhooks", R"({"url":"https://hooks.example/x","events":[],"secret":"s3"})");
  ASSERT_EQ(posted.StatusCode, 201);
  EXPECT_EQ(json(posted)["secret"], "s3");
  EXPECT_EQ(json(posted), webhooks.Get(json(posted)["id"])->ToJson(true));  // the stored record

  auto list = get("/api/v1/webhooks");
  // Searches the raw text of the answer, so the secret would be noticed in whatever field it
  // turned up.
  EXPECT_EQ(list.Body.find(secret), std::string::npos);
  EXPECT_EQ(list.Body.find("s3"), std::string::npos);
  // The mask is the same eight stars for a secret of 64 characters and for one of two, so it does
  // not give away the length.
  for (const auto& w : json(list)) EXPECT_EQ(w["secret"], "********");
  EXPECT_EQ(json(list)[0]["id"], json(posted)["id"]);  // newest first
}

// A password or token in a webhook URL is for the deliveries: every answer
// shows the URL masked, the store and the delivery keep it whole.
TEST_F(Webhooks, CredentialsInTheURLAreMaskedInAnswers) {
  const std::string base = receiver.url("/hook/c");
  const std::string whole = "http://hook-user:pw9xq@" + base.substr(7) + "?token=tk77z";
  auto created = send("POST", "/api/v1/webhooks", R"({"url":")" + whole + R"(","events":["attack_detected"]})");
  ASSERT_EQ(created.StatusCode, 201) << created.Body;
  // User and password together become one ***, while in the query only the value is hidden and the
  // name token stays readable.
  const std::string masked = "http://***@" + base.substr(7) + "?token=***";
  EXPECT_EQ(json(created)["url"], masked);
  EXPECT_EQ(webhooks.Get(json(created)["id"])->URL, whole);
  auto list = get("/api/v1/webhooks");
  EXPECT_EQ(json(list)[0]["url"], masked);
  for (const std::string& body : {created.Body, list.Body}) {
    EXPECT_EQ(body.find("pw9xq"), std::string::npos);
    EXPECT_EQ(body.find("tk77z"), std::string::npos);
  }
  EXPECT_EQ(send("POST", "/api/v1/webhooks/" + json(created)["id"].get<std::string>() + "/test").StatusCode, 200);
  ASSERT_TRUE(waitDeliveries(1)) << "the delivery uses the whole URL";
  // Checked after the delivery, so the log lines of both the create and the post are covered.
  EXPECT_EQ(f.log.count("pw9xq") + f.log.count("tk77z"), 0);
}

TEST_F(Webhooks, CreateErrors) {
  const std::string urlLine = "missing required field url";
  const std::string eventsLine = "missing required field events";
  // A null events field counts as missing, but an empty list is a value: the case with "events":[]
  // complains about the URL alone. When both are missing the URL line comes first.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"url":"http://h.example/"})", eventsLine},
      {R"({"url":"http://h.example/","events":null})", eventsLine},
      {R"({"events":[]})", urlLine},
      {R"({})", urlLine + "\n" + eventsLine},
      {R"({"url":"http://h.example/","events":"attack_detected"})",
       "invalid value for field events: expected a list, got string"},
      {R"({"url":"ftp://h.example/","events":[]})", R"(invalid webhook URL: unsupported protocol scheme "ftp")"},
      {R"({"url":"file:///etc/passwd","events":[]})", R"(invalid webhook URL: unsupported protocol scheme "file")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = send("POST", "/api/v1/webhooks", tc.body);
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(error(r), tc.error);
  }
  EXPECT_TRUE(webhooks.List().empty());
}

// Where a webhook may not point, in the forms libcurl reads; loopback and
// private receivers are taken.
TEST_F(Webhooks, TargetsTheNodeDoesNotPostToAreRefusedAtSave) {
  // The first four are spellings of one address: 169*2^24 + 254*2^16 + 169*2^8 + 254 is
  // 2852039166, the same number is 0xa9fea9fe, and octal 0251 and 0376 are 169 and 254. The answer
  // names the plain address, so the check works on the parsed value and not on the text. In the
  // fe80 case %25 is an encoded percent sign before the zone, which the message leaves out.
  const std::pair<const char*, const char*> refused[] = {
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {"http://2852039166/", "169.254.169.254 is a link-local address"},
      {"http://0xa9fea9fe/", "169.254.169.254 is a link-local address"},
      {"http://0251.0376.0251.0376/", "169.254.169.254 is a link-local address"},
      {"http://[::ffff:169.254.169.254]/", "169.254.169.254 is a link-local address"},
      // IPv4-translated: judged by the IPv4 host it reaches.
      {"http://[::ffff:0:a9fe:a9fe]/x", "::ffff:0:a9fe:a9fe is a link-local address"},
      {"http://[::ffff:0:0.0.0.0]/", "::ffff:0:0:0 is an unspecified address"},
      {"http://[::ffff:0:e000:1]/", "::ffff:0:e000:1 is a multicast address"},
      {"http://[::ffff:0:ffff:ffff]/", "::ffff:0:ffff:ffff is a broadcast address"},
      {"http://[fe80::1%25eth0]/", "fe80::1 is a link-local address"},
      {"http://0.0.0.0:8080/", "0.0.0.0 is an unspecified address"},
      {"http://[ff02::1]/", "ff02::1 is a multicast address"},
      {"http://255.255.255.255/", "255.255.255.255 is a broadcast address"},
  };
  for (const auto& [url, why] : refused) {
    SCOPED_TRACE(url);
    auto r = send("POST", "/api/v1/webhooks", base::Dump(base::Json{{"url", url}, {"events", base::Json::array()}}));
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(error(r), std::string("webhook URL not allowed: ") + why);
  }
  auto noSlashes = send("POST", "/api/v1/webhooks", R"({"url":"http:/erin:Secret@127.0.0.1/hook","events":[]})");
  EXPECT_EQ(noSlashes.StatusCode, 400);
  // Only the start of the message is compared; the rest is the parser's wording.
  EXPECT_EQ(error(noSlashes).rfind("invalid webhook URL: ", 0), 0u) << error(noSlashes);
  // Has to come before the loop below, which does store webhooks.
  EXPECT_TRUE(webhooks.List().empty());
  for (const char* url : {"http://127.0.0.1:9/hook", "http://10.1.2.3/hook", "http://[fd00::1]/hook"}) {
    EXPECT_EQ(send("POST", "/api/v1/webhooks", base::Dump(base::Json{{"url", url}, {"events", base::Json::array()}}))
                  .StatusCode,
              201)
        << url;
  }
}

TEST_F(Webhooks, TestEventReachesEverySubscriberOfAttackDetected) {
  // Registers a webhook on the local receiver under /hook/<name>, so the path of a delivery tells
  // which subscriber it was meant for, and returns its id.
  auto make = [&](const std::string& name, const std::string& events) {
    auto r = send("POST", "/api/v1/webhooks",
                  R"({"url":")" + receiver.url("/hook/" + name) + R"(","events":)" + events + R"(,"secret":"k"})");
    EXPECT_EQ(r.StatusCode, 201);
    return json(r)["id"].get<std::string>();
  };
  make("detected", R"(["attack_detected"])");
  std::string endedOnly = make("ended", R"(["attack_ended"])");

  EXPECT_EQ(send("POST", "/api/v1/webhooks/nope/test").Body, R"({"error":"webhook not found"})");
  // The test is asked for through the webhook that subscribes to attack_ended only, yet the
  // delivery arrives at the other one: the test event goes out by event type and not to the
  // webhook named in the path.
  auto t = send("POST", "/api/v1/webhooks/" + endedOnly + "/test");
  EXPECT_EQ(t.StatusCode, 200);
  EXPECT_EQ(t.Body, R"({"status":"test event sent"})");
  ASSERT_TRUE(waitDeliveries(1));
  // Taken only after waitDeliveries has returned, since that locks the same mutex.
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/hook/detected");
  auto body = base::Parse(got[0].body);
  EXPECT_EQ(body["event"], "attack_detected");
  EXPECT_EQ(body["data"],
            (base::Json{{"test", true}, {"message", "This is a test webhook delivery from Varnholt Torvane"}}));
  EXPECT_EQ(got[0].signature.rfind("sha256=", 0), 0u);
}

TEST_F(Webhooks, DeleteEmptiesTheManagersCache) {
  auto r =
      send("POST", "/api/v1/webhooks", R"({"url":")" + receiver.url("/hook/a") + R"(","events":["attack_detected"]})");
  std::string id = json(r)["id"];
  // This first event makes the manager load its list of subscribers, which then holds only
  // /hook/a.
  manager->Fire(models::WebhookEventAttackDetected, base::Json{{"n", 1}});
  ASSERT_TRUE(waitDeliveries(1));
  // A subscriber added behind the manager's back shows up only once the
  // cached list is dropped, which the delete must do.
  models::Webhook b;
  b.ID = "b";
  b.URL = receiver.url("/hook/b");
  b.Events = std::vector<std::string>{"attack_detected"};
  b.Enabled = true;
  b.CreatedAt = b.UpdatedAt = f.clock.Now();
  webhooks.Save(b);
  EXPECT_EQ(send("DELETE", "/api/v1/webhooks/" + id).Body, R"({"status":"deleted"})");
  // The second delete finds no row and still gets the same answer.
  EXPECT_EQ(send("DELETE", "/api/v1/webhooks/" + id).Body, R"({"status":"deleted"})");

  // Had the delete left the cached list in place, this event would go to the deleted /hook/a and
  // the new subscriber would get nothing.
  manager->Fire(models::WebhookEventAttackDetected, base::Json{{"n", 2}});
  ASSERT_TRUE(waitDeliveries(2));
  // Stopped before mu is taken: the receiver's handler needs that mutex, so a delivery still under
  // way could not finish while the test held it. TearDown stops the manager once more.
  manager->Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/hook/b");
}

TEST(WebhookRoutes, AbsentWithoutAWebhookStore) {
  APIFixture f;
  // An admin key, so that the 404 cannot be mistaken for a refusal by role. The test uses a bare
  // APIFixture because the Webhooks fixture would set the store.
  std::string key = f.addKey("admin");
  f.Start();
  auto r = f.call("GET", "/api/v1/webhooks", APIFixture::bearer(key));
  EXPECT_EQ(r.StatusCode, 404);
  // The router's answer for a route it does not have, not a handler's miss.
  EXPECT_EQ(r.Body, R"({"error":"not found"})");
}

}  // namespace
}  // namespace torvane::api
