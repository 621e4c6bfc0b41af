/*
 * Drives the HTTP API end to end: seeds stores, configuration or engines, starts the node through
 * a shared fixture, then sends requests with role keys and compares status codes, JSON bodies and
 * side effects. Whatever a test needs at startup is prepared first, because the keys and the
 * wiring come into being when the node starts. Many error bodies are compared word for word, so
 * their text is part of the contract. Several tests also look behind the answer, at the running
 * matcher, the live configuration record or the file on disk, to show that a refused request
 * changed nothing and an accepted one took effect.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "api/handlers/common.h"
#include "api/handlers/config_handler.h"
#include "../mitigation/fake_speaker.h"
#include "../mitigation/full_store.h"
#include "api_fixture.h"
#include "config/loader.h"
#include "../detection/flows.h"
#include "detection/engine.h"
#include "ipfix/network_matcher.h"
#include "mitigation/engine.h"
#include "storage/network_prefixes_db.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;

// Holds the parts that the tests share. A test calls start() exactly once and before its first
// request, since get() and send() sign with keys that start() creates. Stores and the
// configuration can be filled through f before that call.
class Handlers : public ::testing::Test {
 protected:
  // Must stay the first member: members initialise in declaration order, and networks reads f.db
  // while it is being built.
  APIFixture f;
  storage::NetworkPrefixDBStore networks{f.db->DB()};
  // Shared with the node rather than copied, so a test can ask this same object whether a prefix
  // change made over HTTP has reached it.
  std::shared_ptr<ipfix::NetworkMatcher> matcher = std::make_shared<ipfix::NetworkMatcher>();
  std::string admin, viewer, op;

  // Adds one key per role, then starts the node with the prefix store, the matcher and the config
  // path filled in. The extra edit runs last, so a test can add an engine or override what was set
  // here.
  void start(const std::string& configPath = "", const APIFixture::Edit& extra = nullptr) {
    admin = f.addKey("admin");
    viewer = f.addKey("viewer");
    op = f.addKey("operator");
    f.Start([&](node::Components& d, Settings& s) {
      d.storage.networkPrefixStore = &networks;
      d.storage.networkMatcher = matcher;
      s.configPath = configPath;
      // The default argument leaves the function empty, and calling an empty std::function throws,
      // hence the check.
      if (extra) extra(d, s);
    });
  }
  // An omitted key means admin, so this helper cannot send a request without credentials; tests of
  // lesser roles pass viewer or op.
  http::Response get(const std::string& path, const std::string& key = "") {
    return f.call("GET", path, APIFixture::bearer(key.empty() ? admin : key));
  }
  // Signs like get() and labels the body as JSON even when it is empty, as in the DELETE calls.
  http::Response send(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& key = "") {
    auto h = APIFixture::bearer(key.empty() ? admin : key);
    h.emplace_back("Content-Type", "application/json");
    return f.call(method, path, h, body);
  }
  // Builds the smallest record the list tests need. The target and direction are the same for each
  // record, so only id, status and detection time tell them apart.
  models::Attack attack(const std::string& id, const std::string& status, base::Time detected) {
    models::Attack a;
    a.ID = id;
    a.TargetIP = "203.0.113.1";
    a.Direction = "inbound";
    a.Status = status;
    a.DetectedAt = detected;
    return a;
  }
};

// Keeps the order of the response, so comparing the result with a literal vector checks sorting as
// well as membership.
std::vector<std::string> ids(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& a : base::Parse(body)) out.push_back(a["id"].get<std::string>());
  return out;
}

TEST_F(Handlers, AttackListsLimitsFiltersAndOrder) {
  base::Time t0 = base::FromCivilUTC(2024, 1, 1);
  // Ended attacks reach back from one hour before t0 (e0) to 120 hours before it (e119). With the
  // two saved next, both later than t0, the store holds 122 records, enough to tell the default
  // limit from larger ones.
  for (int i = 0; i < 120; ++i)
    f.attacks->Save(attack("e" + std::to_string(i), "ended", t0 - std::chrono::hours(i + 1)));
  f.attacks->Save(attack("act", "active", t0 + 1h));
  f.attacks->Save(attack("pend", "pending", t0 + 2h));  // detected later than the active one
  start();

  EXPECT_EQ(ids(get("/api/v1/attacks?status=active").Body), (std::vector<std::string>{"act"}));
  // A limit of -5 or 0 is not an error and does not mean an empty list: it falls back to the
  // default of 100, which cuts the 122 stored records.
  for (const char* limit : {"-5", "0", ""}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ids(get(std::string("/api/v1/attacks?limit=") + limit).Body).size(), 100u);
  }
  // What the document gives a set, an integer type or a time format takes
  // nothing else.
  struct Refused {
    // Appended to the URL as it stands, so it must already be percent-encoded. The error quotes
    // the decoded value: limit=%207 is reported as " 7", which shows that a leading space is not
    // skipped when the number is read.
    const char* query;
    const char* error;
  } refused[] = {
      {"status=ACTIVE", R"(query parameter status: "ACTIVE" is not one of pending, active, ended)"},
      {"direction=both", R"(query parameter direction: "both" is not one of inbound, outbound)"},
      {"limit=abc", R"(query parameter limit: "abc" is not an integer)"},
      {"limit=1e3", R"(query parameter limit: "1e3" is not an integer)"},
      {"limit=%207", R"(query parameter limit: " 7" is not an integer)"},
      {"since=yesterday&limit=500", R"(query parameter since: "yesterday" is not an RFC 3339 date-time)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.query);
    auto a = get(std::string("/api/v1/attacks?") + r.query);
    EXPECT_EQ(a.StatusCode, 400);
    EXPECT_EQ(base::Parse(a.Body)["error"], r.error);
  }
  // 110 lies above the default and is still honoured in full. 5000 exceeds the number of records
  // and returns all 122, which proves that a large limit is not cut back to 100 or refused.
  EXPECT_EQ(ids(get("/api/v1/attacks?limit=110").Body).size(), 110u);
  EXPECT_EQ(ids(get("/api/v1/attacks?limit=5000").Body).size(), 122u);
  // Only the two records later than t0 pass the since filter. They come newest first: pend at
  // t0+2h, then act at t0+1h.
  EXPECT_EQ(ids(get("/api/v1/attacks?since=2024-01-01T00:00:00Z").Body), (std::vector<std::string>{"pend", "act"}));
  // This endpoint also includes pending attacks, and here the active one leads although the
  // pending one was detected an hour later. The order therefore differs from that of the general
  // list above.
  EXPECT_EQ(ids(get("/api/v1/attacks/active").Body), (std::vector<std::string>{"act", "pend"}));
  EXPECT_EQ(ids(get("/api/v1/attacks?target_ip=198.51.100.1").Body).size(), 0u);

  auto one = get("/api/v1/attacks/act");
  EXPECT_EQ(one.StatusCode, 200);
  EXPECT_EQ(base::Parse(one.Body)["status"], "active");
  auto missing = get("/api/v1/attacks/nope");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, R"({"error":"attack not found"})");
}

TEST_F(Handlers, AnActiveAttackIsAnsweredWithWhatDetectionSeesNow) {
  using detection::test::Inbound;
  using detection::test::IP;
  config::DetectionConfig dc;
  dc.FastDetectEnabled = true;
  // The detector runs on the fixture's clock, so each Advance() moves detection time and the
  // updated_at value can be compared exactly further down.
  detection::Engine detector(dc, logging::Logger::Nop(), f.clock);
  // The store is written on detection only. Later changes in rate stay inside the engine, which
  // opens the gap between stored and live figures that this test relies on.
  detector.SetAttackDetectedHandler([&](models::Attack& a) { f.attacks->Save(a); });
  start("", [&](node::Components& d, Settings&) { d.detection.detectionEngine = &detector; });
  // One flow of 60-byte packets towards a fixed target. Reusing the same addresses makes the
  // second call raise the existing attack instead of opening another.
  auto flood = [](uint64_t packets) {
    return std::vector<ipfix::Flow>{
        Inbound(IP(198, 18, 0, 1), IP(192, 0, 2, 10), packets, packets * 60, 6, 1024, 80, 0x02)};
  };
  f.clock.Advance(5min);
  detector.HandleFlows(flood(150000));
  // Fatal on failure, because the next line reads element 0.
  ASSERT_EQ(detector.ActiveAttackCount(), 1);
  const std::string id = detector.ActiveAttacks()[0].ID;
  f.clock.Advance(2s);
  detector.HandleFlows(flood(420000));
  ASSERT_EQ(f.attacks->Get(id)->CurrentPPS, 150000u) << "updates are not stored";

  // The store still says 150000, so 420000 can only come from the engine. The bit rate follows
  // from the packet size: 420000 packets x 60 bytes x 8 = 201,600,000 bits per second.
  auto one = base::Parse(get("/api/v1/attacks/" + id).Body);
  EXPECT_EQ(one["current_pps"], 420000);
  EXPECT_EQ(one["peak_pps"], 420000);
  EXPECT_EQ(one["current_bps"], 420000 * 60 * 8);
  EXPECT_EQ(one["updated_at"], base::TimeJson(f.clock.Now()));
  // The live figures have to be merged into the list endpoints too, or a list and a single lookup
  // would disagree about the same attack.
  for (const char* path : {"/api/v1/attacks", "/api/v1/attacks/active", "/api/v1/attacks?status=active"}) {
    SCOPED_TRACE(path);
    auto list = base::Parse(get(path).Body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["current_pps"], 420000);
  }
}

TEST_F(Handlers, MitigationsNullWhenNoneAndLookupThroughHistory) {
  start();
  // Compared as raw text because the difference matters to clients: an empty collection is sent as
  // null, not as an empty array.
  EXPECT_EQ(get("/api/v1/mitigations").Body, R"({"mitigations":null,"total":0})");
  models::MitigationAction m;
  m.ID = "m-1";
  m.TargetIP = "203.0.113.5";
  m.Type = models::MitigationTypeNullRoute;
  m.Status = models::MitigationStatusActive;
  m.CreatedAt = m.UpdatedAt = base::SystemClock::Instance().Now() - 1h;
  // Written straight to the store with no mitigation engine wired in, so the API has just the
  // stored row to answer from, both in the list and by id.
  f.mitigations->SaveActive(m);
  auto list = base::Parse(get("/api/v1/mitigations").Body);
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["mitigations"][0]["id"], "m-1");
  EXPECT_EQ(list["mitigations"][0]["route"], "not_announced") << "no engine: nothing left this node";
  EXPECT_EQ(get("/api/v1/mitigations/m-1").StatusCode, 200);
  auto missing = get("/api/v1/mitigations/none");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, R"({"error":"Mitigation not found"})");
}

TEST_F(Handlers, MitigationsInForceAreListedWithWhereTheirRouteIs) {
  // Wraps the fixture's store so that the test can make the engine's writes fail halfway through,
  // while the rows saved earlier stay readable.
  mitigation::testing::FullDiskStore disk(*f.mitigations);
  mitigation::testing::FakeSpeaker routes;
  mitigation::Engine engine(mitigation::MitigationConfig{3600}, "edge-test", logging::Logger::Nop(), disk, nullptr,
                            f.clock);
  engine.SetBGPSpeaker(&routes);
  // Lets each address through the scope check, so the results of the two blocks below depend on
  // the disk alone.
  engine.SetBlockScope([](const std::string&) { return true; });
  engine.Start(false);
  start("", [&](node::Components& d, Settings&) { d.mitigation.mitigator = &engine; });

  ASSERT_EQ(engine.ExecuteBlock("203.0.113.6", "null-route", {}, "r1"), mitigation::BlockResult::Applied);
  // Puts a second between the two blocks, which gives the newest-first order checked below a
  // definite answer.
  f.clock.Advance(1s);
  disk.full = true;
  // A failed write does not undo the block. The mitigation is in force and the result says that
  // its record is missing.
  ASSERT_EQ(engine.ExecuteBlock("203.0.113.7", "null-route", {}, "r2"), mitigation::BlockResult::AppliedUnrecorded);
  // The session goes down after both blocks were applied, so the route state reported next has to
  // reflect the speaker at the time of the request, not at the time of the block.
  routes.established = false;

  // One of the two mitigations was never saved. A total of 2 is possible only if the answer
  // includes what the engine holds in memory.
  auto list = base::Parse(get("/api/v1/mitigations").Body);
  ASSERT_EQ(list["total"], 2) << list.dump();
  EXPECT_EQ(list["mitigations"][0]["target_ip"], "203.0.113.7");  // newest first
  EXPECT_EQ(list["mitigations"][0]["last_error"], "record not saved: database or disk is full");
  EXPECT_EQ(list["mitigations"][0]["route"], "awaiting_session");
  // The older block was saved before the disk filled up, so it carries no error member at all, not
  // an empty one.
  EXPECT_FALSE(list["mitigations"][1].contains("last_error"));
  const std::string unsavedID = list["mitigations"][0]["id"];
  // A lookup by id must find the unsaved mitigation as well, otherwise the list would hand out ids
  // that answer 404.
  auto one = get("/api/v1/mitigations/" + unsavedID);
  ASSERT_EQ(one.StatusCode, 200);
  EXPECT_EQ(base::Parse(one.Body)["target_ip"], "203.0.113.7");
  routes.established = true;
  // Nothing was blocked or saved again in between; bringing the session back is enough to change
  // the answer from awaiting_session to announced.
  EXPECT_EQ(base::Parse(get("/api/v1/mitigations/" + unsavedID).Body)["route"], "announced");

  // A row the store still calls active after its mitigation ended is not
  // in force.
  EXPECT_TRUE(engine.RemoveMitigation("203.0.113.6", "unblock:r1"));
  list = base::Parse(get("/api/v1/mitigations").Body);
  ASSERT_EQ(list["total"], 1) << list.dump();
  EXPECT_EQ(list["mitigations"][0]["target_ip"], "203.0.113.7");
  engine.Stop();
}

TEST_F(Handlers, ProtectedPrefixTable) {
  start();
  EXPECT_EQ(get("/api/v1/protected").Body, R"({"protected":null,"total":0})");
  struct Case {
    std::string body;
    int status;
    std::string prefixOrError;
  } cases[] = {
      {R"({"ip":"192.0.2.7","customer_id":"c1"})", 201, "192.0.2.7/32"},
      {R"({"ip":"2001:db8::1","customer_id":"c1"})", 201, "2001:db8::1/128"},
      {R"({"prefix":"10.0.0.0/24","ip":"192.0.2.9","customer_id":"c1"})", 201, "10.0.0.0/24"},
      {R"({"prefix":"10.0.1.0/24","customer_id":"c1","protection_mode":"scrub"})", 201, "10.0.1.0/24"},
      // Any other word would be stored and count as unprotected.
      {R"({"prefix":"10.0.2.0/24","customer_id":"c1","protection_mode":"Scrub"})", 400, "Invalid protection mode"},
      {R"({"prefix":"10.0.2.0/24","customer_id":"c1","protection_mode":"stadnard"})", 400, "Invalid protection mode"},
      {R"({"prefix":"10.0.0.0/24","customer_id":"c2"})", 409, "Protected prefix already exists"},
      {R"({"prefix":"10.9.0.0/16"})", 400, "Invalid request body"},
      {R"({"customer_id":"c1"})", 400, "prefix is required"},
      {R"({"prefix":"10.0.0.300/8","customer_id":"c1"})", 400, "Invalid prefix: "},
      {R"(not json)", 400, "Invalid request body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto resp = send("POST", "/api/v1/protected", tc.body);
    EXPECT_EQ(resp.StatusCode, tc.status);
    auto j = base::Parse(resp.Body);
    if (tc.status == 201) {
      EXPECT_EQ(j["prefix"], tc.prefixOrError);
    } else {
      // Compares only as many characters as the table gives, so "Invalid prefix: " accepts
      // whatever detail follows it.
      EXPECT_EQ(j["error"].get<std::string>().substr(0, tc.prefixOrError.size()), tc.prefixOrError);
    }
  }
  auto list = base::Parse(get("/api/v1/protected").Body);
  // Four rows of the table expect 201; a higher total would mean that a refused body was stored
  // anyway.
  EXPECT_EQ(list["total"], 4);
  std::string weirdID, hostID;
  // Picks the records by prefix instead of by position, so the order of the list does not matter.
  // The host record was posted without a protection mode and therefore shows the default,
  // standard.
  for (const auto& p : list["protected"]) {
    if (p["prefix"] == "10.0.1.0/24") {
      weirdID = p["id"];
      EXPECT_EQ(p["protection_mode"], "scrub");
    }
    if (p["prefix"] == "192.0.2.7/32") {
      hostID = p["id"];
      EXPECT_EQ(p["protection_mode"], "standard");
    }
  }
  // Moving a record onto another's prefix is a duplicate and changes neither.
  auto clash = send("PUT", "/api/v1/protected/" + weirdID, R"({"cidr":"10.0.0.0/24"})");
  // The update names the network as cidr where the create calls used prefix. The conflict shows
  // that this spelling is understood and not ignored.
  EXPECT_EQ(clash.StatusCode, 409);
  EXPECT_EQ(clash.Body, R"({"error":"Protected prefix already exists"})");
  // Modes are matched by exact case: NONE is refused here, while none is accepted further down.
  for (const char* mode : {"stadnard", "", "NONE"}) {
    SCOPED_TRACE(mode);
    auto badMode = send("PUT", "/api/v1/protected/" + weirdID, base::Dump(base::Json{{"protection_mode", mode}}));
    EXPECT_EQ(badMode.StatusCode, 400);
    EXPECT_EQ(badMode.Body, R"({"error":"Invalid protection mode"})");
  }
  // Read back after the refused updates to show that the stored mode survived them.
  EXPECT_EQ(base::Parse(get("/api/v1/protected/" + weirdID).Body)["protection_mode"], "scrub");
  auto none = send("PUT", "/api/v1/protected/" + weirdID, R"({"protection_mode":"none"})");
  EXPECT_EQ(none.StatusCode, 200);
  EXPECT_EQ(base::Parse(none.Body)["protection_mode"], "none");
  auto badIP = send("PUT", "/api/v1/protected/" + weirdID, R"({"ip":"nonsense"})");
  EXPECT_EQ(badIP.StatusCode, 400);
  // rfind with position 0 is a starts-with test; the reason after the colon is left open.
  EXPECT_EQ(base::Parse(badIP.Body)["error"].get<std::string>().rfind("Invalid IP: ", 0), 0u);
  auto renamed = send("PUT", "/api/v1/protected/" + hostID, R"({"customer_name":"Acme","description":""})");
  EXPECT_EQ(renamed.StatusCode, 200);
  EXPECT_EQ(base::Parse(renamed.Body)["customer_name"], "Acme");
  // Neither the clash nor the bad address moved this record: it still has the prefix it was
  // created with.
  EXPECT_EQ(base::Parse(get("/api/v1/protected/" + weirdID).Body)["prefix"], "10.0.1.0/24");
  EXPECT_EQ(get("/api/v1/protected/none").StatusCode, 404);
  EXPECT_EQ(send("PUT", "/api/v1/protected/none", "{}").Body, R"({"error":"Protected prefix not found"})");
  // Deleting is idempotent. The second round hits an id that is already gone and must give the
  // same answer as the first.
  for (int i = 0; i < 2; ++i) {
    auto del = send("DELETE", "/api/v1/protected/" + hostID, "");
    EXPECT_EQ(del.StatusCode, 200);
    EXPECT_EQ(del.Body, R"({"message":"Protected prefix removed"})");
  }
  // A viewer only reads.
  EXPECT_EQ(send("POST", "/api/v1/protected", R"({"ip":"192.0.2.99","customer_id":"c"})", viewer).StatusCode, 403);
}

TEST_F(Handlers, NetworkPrefixesUpdateTheRunningMatcher) {
  start();
  EXPECT_EQ(get("/api/v1/network/prefixes").Body, R"({"prefixes":null,"total":0})");
  // A network prefix needs an explicit length; no host length is filled in for a bare address.
  auto noLen = send("POST", "/api/v1/network/prefixes", R"({"prefix":"10.0.0.0"})");
  EXPECT_EQ(noLen.StatusCode, 400);
  EXPECT_EQ(noLen.Body, R"({"error":"Invalid CIDR format"})");
  auto missing = send("POST", "/api/v1/network/prefixes", R"({"name":"x"})");
  EXPECT_EQ(missing.StatusCode, 400);
  EXPECT_NE(missing.Body.find("missing required field prefix"), std::string::npos);

  // Checked before the create call, so that the later positive answer is known to come from it.
  EXPECT_FALSE(matcher->Contains(std::string_view("10.0.0.9")));
  auto created = send("POST", "/api/v1/network/prefixes", R"({"prefix":"10.0.0.0/24","name":"core"})");
  ASSERT_EQ(created.StatusCode, 201);
  auto rec = base::Parse(created.Body);
  EXPECT_EQ(rec["prefix"], "10.0.0.0/24");
  EXPECT_EQ(rec["auto_protect"], true);
  EXPECT_TRUE(matcher->Contains(std::string_view("10.0.0.9")));  // in force once the answer is out

  // The same text again keeps the stored row and its id.
  auto again =
      send("POST", "/api/v1/network/prefixes", R"({"prefix":"10.0.0.0/024","name":"renamed","auto_protect":false})");
  // The length 024 is normalised to 24, so this is the same prefix. Unlike the protected table,
  // which answers 409, this endpoint updates the existing row: same id, new name, new auto_protect
  // value.
  ASSERT_EQ(again.StatusCode, 201);
  EXPECT_EQ(base::Parse(again.Body)["id"], rec["id"]);
  EXPECT_EQ(base::Parse(again.Body)["auto_protect"], false);

  std::string id = rec["id"];
  auto upd = send("PUT", "/api/v1/network/prefixes/" + id, R"({"description":"edge"})");
  ASSERT_EQ(upd.StatusCode, 200);
  // The update sent only a description, so the name from the second POST has to survive.
  EXPECT_EQ(base::Parse(upd.Body)["name"], "renamed");
  EXPECT_EQ(base::Parse(upd.Body)["description"], "edge");
  EXPECT_EQ(send("PUT", "/api/v1/network/prefixes/none", "{}").StatusCode, 404);

  auto contains = get("/api/v1/network/contains?ip=10.0.0.77");
  EXPECT_EQ(contains.Body, R"({"ip":"10.0.0.77","contains":true})");
  // An unparsable address is simply not contained; only a missing parameter is treated as an
  // error.
  EXPECT_EQ(get("/api/v1/network/contains?ip=bogus").Body, R"({"ip":"bogus","contains":false})");
  EXPECT_EQ(get("/api/v1/network/contains").Body, R"({"error":"ip parameter required"})");

  EXPECT_EQ(send("DELETE", "/api/v1/network/prefixes/" + id, "").Body, R"({"deleted":true})");
  // Removal has to reach the running matcher as well as the store, or traffic would still be
  // matched against a deleted prefix.
  EXPECT_FALSE(matcher->Contains(std::string_view("10.0.0.9")));
  EXPECT_EQ(send("DELETE", "/api/v1/network/prefixes/" + id, "").StatusCode, 200);
}

// What each prefix store takes: canonical unicast networks, refused with
// the reason otherwise; names and descriptions within their caps.
TEST_F(Handlers, ProtectedPrefixInputs) {
  start();
  // One byte over the cap, the smallest length that must be refused: 257 against the 256 named in
  // the error.
  const std::string longName(handlers::kMaxNameBytes + 1, 'n');
  struct Case {
    std::string body;
    int status;
    std::string prefixOrError;
  } cases[] = {
      {R"({"prefix":"192.0.2.0/024","customer_id":"c"})", 201, "192.0.2.0/24"},
      {R"({"prefix":"2001:DB8:0::/32","customer_id":"c"})", 201, "2001:db8::/32"},
      {R"({"prefix":"192.0.2.0/24","customer_id":"c"})", 409, "Protected prefix already exists"},
      {R"({"prefix":"0.0.0.0/0","customer_id":"c"})", 400, "Invalid prefix: 0.0.0.0/0 is a default route"},
      {R"({"prefix":"::/0","customer_id":"c"})", 400, "Invalid prefix: ::/0 is a default route"},
      {R"({"prefix":"1.2.3.4/024","customer_id":"c"})", 400,
       "Invalid prefix: 1.2.3.4/024 has host bits set (the network is 1.2.3.0/24)"},
      {R"({"ip":"127.0.0.1","customer_id":"c"})", 400, "Invalid prefix: 127.0.0.1/32 overlaps loopback space"},
      {R"({"ip":"::1","customer_id":"c"})", 400, "Invalid prefix: ::1/128 overlaps loopback space"},
      {R"({"prefix":"224.0.0.0/8","customer_id":"c"})", 400, "Invalid prefix: 224.0.0.0/8 overlaps multicast space"},
      {R"({"ip":"ff02::1","customer_id":"c"})", 400, "Invalid prefix: ff02::1/128 overlaps multicast space"},
      {R"({"prefix":"128.0.0.0/1","customer_id":"c"})", 400, "Invalid prefix: 128.0.0.0/1 overlaps multicast space"},
      {R"({"ip":"169.254.1.1","customer_id":"c"})", 400, "Invalid prefix: 169.254.1.1/32 overlaps link-local space"},
      {R"({"ip":"0.0.0.0","customer_id":"c"})", 400, "Invalid prefix: 0.0.0.0/32 overlaps unspecified space"},
      {R"({"ip":"198.51.100.1","customer_id":"c","customer_name":")" + longName + R"("})", 400,
       "customer_name is longer than 256 bytes"},
  };
  for (const auto& tc : cases) {
    // Shortened because the last body carries the overlong name and would flood the failure
    // output.
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto resp = send("POST", "/api/v1/protected", tc.body);
    EXPECT_EQ(resp.StatusCode, tc.status);
    auto j = base::Parse(resp.Body);
    if (tc.status == 201) {
      EXPECT_EQ(j["prefix"], tc.prefixOrError);
    } else {
      EXPECT_EQ(j["error"].get<std::string>().substr(0, tc.prefixOrError.size()), tc.prefixOrError);
    }
  }
  EXPECT_EQ(base::Parse(get("/api/v1/protected").Body)["total"], 2);
}

TEST_F(Handlers, NetworkPrefixInputs) {
  start();
  // Again one byte past the limit, 4097 against 4096, placed in the description this time.
  const std::string longText(handlers::kMaxTextBytes + 1, 'd');
  struct Case {
    std::string body;
    int status;
    std::string prefixOrError;
  } cases[] = {
      {R"({"prefix":"10.0.0.0/008"})", 201, "10.0.0.0/8"},
      {R"({"prefix":"2001:DB8::/48"})", 201, "2001:db8::/48"},
      {R"({"prefix":"0.0.0.0/0"})", 400, "Invalid CIDR format: 0.0.0.0/0 is a default route"},
      {R"({"prefix":"::/0"})", 400, "Invalid CIDR format: ::/0 is a default route"},
      {R"({"prefix":"10.0.0.5/24"})", 400,
       "Invalid CIDR format: 10.0.0.5/24 has host bits set (the network is 10.0.0.0/24)"},
      {R"({"prefix":"239.1.0.0/16"})", 400, "Invalid CIDR format: 239.1.0.0/16 overlaps multicast space (224.0.0.0/4)"},
      {R"({"prefix":"10.1.0.0"})", 400, "Invalid CIDR format"},
      {R"({"prefix":"10.2.0.0/16","description":")" + longText + R"("})", 400, "description is longer than 4096 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto resp = send("POST", "/api/v1/network/prefixes", tc.body);
    EXPECT_EQ(resp.StatusCode, tc.status);
    auto j = base::Parse(resp.Body);
    if (tc.status == 201) {
      EXPECT_EQ(j["prefix"], tc.prefixOrError);
    } else {
      // Compared in full, unlike the protected table's errors, so a missing length must give the
      // bare message with no reason attached.
      EXPECT_EQ(j["error"], tc.prefixOrError);
    }
  }
  // Moving a prefix onto one another record holds answers our own text.
  auto list = base::Parse(get("/api/v1/network/prefixes").Body);
  // Exactly two records must exist, since the choice below takes index 1 whenever index 0 is not
  // the IPv6 prefix.
  ASSERT_EQ(list["total"], 2);
  std::string v6ID =
      list["prefixes"][0]["prefix"] == "2001:db8::/48" ? list["prefixes"][0]["id"] : list["prefixes"][1]["id"];
  auto clash = send("PUT", "/api/v1/network/prefixes/" + v6ID, R"({"prefix":"10.0.0.0/8"})");
  EXPECT_EQ(clash.StatusCode, 409);
  EXPECT_EQ(clash.Body, R"({"error":"a network prefix with this prefix exists already"})");
  // The refused move must leave the record on its old prefix.
  EXPECT_EQ(base::Parse(get("/api/v1/network/prefixes/" + v6ID).Body)["prefix"], "2001:db8::/48");
}

// A PUT that the loader would refuse at the next start, or that changes a
// setting only the configuration file sets, is answered 400 and writes
// nothing: neither the file nor the live record change.
TEST_F(Handlers, ConfigUpdatesTheLoaderWouldRefuseWriteNothing) {
  std::string path = f.tmp.file("config.yaml");
  f.cfg->Edge.Name = "edge-9";
  start(path);
  // An accepted update comes first so that the file exists and gives a baseline to compare with
  // after each refusal.
  ASSERT_EQ(send("PUT", "/api/v1/config", R"({"Edge":{"Region":"r1"}})").StatusCode, 200);
  // A file that cannot be opened reads as an empty string, which the assertion on the baseline
  // turns into a failure.
  auto readFile = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string written = readFile();
  ASSERT_FALSE(written.empty());

  auto list = [](const char* section, const char* member, int n) {
    base::Json items = base::Json::array();
    for (int i = 0; i < n; ++i) items.push_back("192.0.2." + std::to_string(i % 250) + ":" + std::to_string(1000 + i));
    return base::Dump(base::Json{{section, {{member, items}}}});
  };
  struct Case {
    // The error is searched for inside the answer, not compared whole. Names are reported by their
    // snake_case path, except unknown members, which keep the sender's spelling (redis.Prot). That
    // row also carries a valid port, which must not be applied on its own. The list rows each go
    // one entry over their cap.
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"API":{"Port":99999}})", "api.port: 99999 is not within 0 to 65535"},
      // Port 0 loads, but the restarted node would listen where nobody looks.
      {R"({"api":{"port":0}})", "api.port: 0 is not within 1 to 65535"},
      {R"({"Peer":{"ListenPort":0}})", "peer.listen_port: 0 is not within 1 to 65535"},
      {R"({"Redis":{"Port":0}})", "redis.port: 0 is not within 1 to 65535"},
      {R"({"Mode":"evil"})", R"(mode: "evil" is none of standalone, sensor, controller)"},
      {R"({"Bogus":1,"redis":{"Prot":1,"Port":6380},"setup_complete":true})",
       "Unknown configuration members: Bogus, redis.Prot, setup_complete"},
      {list("Peer", "Peers", 257), "peer.peers: 257 entries, at most 256"},
      {list("Mesh", "SeedNodes", 257), "mesh.seed_nodes: 257 entries, at most 256"},
      {list("BGP", "Neighbors", 65), "bgp.neighbors: 65 entries, at most 64"},
      {list("Network", "Prefixes", 4097), "network.prefixes: 4097 entries, at most 4096"},
      {R"({"SetupComplete":true,"Edge":{"Name":""}})", "edge.name is required"},
      {R"({"Logging":{"File":"/etc/passwd"}})", "logging.file is changed in the configuration file only"},
      {R"({"Database":{"Path":"/tmp/other.db"}})", "database.path is changed in the configuration file only"},
      {R"({"Update":{"StagingDir":"/tmp"}})", "update.staging_dir is changed in the configuration file only"},
      {R"({"Update":{"BinaryPath":"/bin/sh"}})", "update.binary_path is changed in the configuration file only"},
      {R"({"Update":{"ServiceName":"sshd"}})", "update.service_name is changed in the configuration file only"},
      {R"({"Update":{"AllowDowngrade":true}})", "update.allow_downgrade is changed in the configuration file only"},
      {R"({"Webhooks":{"SignatureHeader":"X-Sig\r\nX-Evil: 1"}})",
       "webhooks.signature_header: is not an HTTP header name"},
      {R"({"Webhooks":{"SignatureHeader":"X Sig"}})", "webhooks.signature_header: is not an HTTP header name"},
      {R"({"Signatures":{"AIBaseURL":"http://203.0.113.5/v1"}})",
       "signatures.ai_base_url must be an https URL, or http to a loopback address"},
      {R"({"Signatures":{"AIBaseURL":"file:///etc/passwd"}})",
       "signatures.ai_base_url must be an https URL, or http to a loopback address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto resp = send("PUT", "/api/v1/config", tc.body);
    EXPECT_EQ(resp.StatusCode, 400);
    EXPECT_NE(base::Parse(resp.Body)["error"].get<std::string>().find(tc.error), std::string::npos) << resp.Body;
    // Checked after each case, so the row that caused a write is the one named in the failure.
    EXPECT_EQ(readFile(), written);
    // Fetched anew for each case, because a body could be refused after part of it had already
    // reached the record in force.
    auto live = f.configAccess().Current();
    EXPECT_EQ(live->API.Port, 8080);
    EXPECT_EQ(live->Mode, "standalone");
    EXPECT_TRUE(live->Logging.File.empty());
  }
  // An AI endpoint over https, or over http on this machine, is taken.
  for (const char* url : {"https://ai.example.com/v1", "http://127.0.0.1:9/v1", "http://[::1]:9/v1"}) {
    SCOPED_TRACE(url);
    // These updates succeed and rewrite the file, so they have to come after the loop that
    // compares it with the baseline.
    EXPECT_EQ(send("PUT", "/api/v1/config", base::Dump(base::Json{{"Signatures", {{"AIBaseURL", url}}}})).StatusCode,
              200);
  }
}

TEST_F(Handlers, ConfigRoundTripMasksSecretsAndMergesPartialBodies) {
  std::string path = f.tmp.file("config.yaml");
  // The record in force as the node loaded it from its file.
  std::ofstream(path) << "edge:\n  name: edge-9\nredis:\n  password: redis-secret\n"
                         "peer:\n  shared_key: peer-secret\nsignatures:\n  ai_api_key: ai-secret\n";
  f.cfg->Redis.Password = "redis-secret";
  f.cfg->Signatures.AIAPIKey = "ai-secret";
  f.cfg->Peer.SharedKey = "peer-secret";
  f.cfg->Edge.Name = "edge-9";
  start(path);

  auto shown = get("/api/v1/config", viewer);
  ASSERT_EQ(shown.StatusCode, 200);
  auto j = base::Parse(shown.Body);
  EXPECT_EQ(j["Redis"]["Password"], "********");
  EXPECT_EQ(j["Signatures"]["AIAPIKey"], "********");
  EXPECT_EQ(j["Peer"]["SharedKey"], "********");
  EXPECT_EQ(j["Mesh"]["EncryptionKey"], "");
  EXPECT_EQ(j["Edge"]["Name"], "edge-9");
  EXPECT_EQ(j["API"]["Port"], 8080);
  EXPECT_TRUE(j["Peer"]["Peers"].is_null());
  // Each of the three planted values contains the word secret, so one search of the raw body
  // catches a leak under any field name, not just the three checked above.
  EXPECT_EQ(shown.Body.find("secret"), std::string::npos);

  // Writes need the admin role.
  EXPECT_EQ(send("PUT", "/api/v1/config", R"({"Mode":"sensor"})", op).StatusCode, 403);
  // A number sent as a string is refused, not converted, even though its digits would be a valid
  // port.
  EXPECT_EQ(
      send("PUT", "/api/v1/config", R"({"API":{"Port":"8080"}})").Body,
      R"({"error":"Invalid configuration: validation errors: api.port: \"8080\" is not an integer from 0 to 65535"})");
  EXPECT_EQ(send("PUT", "/api/v1/config", "").StatusCode, 400);

  // A partial body changes only what it names; lower-case names read too.
  auto put = send("PUT", "/api/v1/config", R"({"mode":"sensor","edge":{"region":"eu-west"},"Redis":{"Password":""}})");
  ASSERT_EQ(put.StatusCode, 200) << put.Body;
  EXPECT_EQ(
      put.Body,
      R"({"message":"Configuration saved. Restart the node for these settings to take effect: mode, edge.region",)"
      R"("restart_required":true,"restart_settings":["mode","edge.region"]})");
  // The record in force shows the new values at once, although the answer says that the node needs
  // a restart before they take effect.
  auto live = f.configAccess().Current();
  EXPECT_EQ(live->Mode, "sensor");
  EXPECT_EQ(live->Edge.Region, "eu-west");
  EXPECT_EQ(live->Edge.Name, "edge-9");
  EXPECT_EQ(live->API.Port, 8080);
  EXPECT_EQ(live->Redis.Password, "redis-secret");
  EXPECT_EQ(live->Signatures.AIAPIKey, "ai-secret");
  EXPECT_EQ(live->Peer.SharedKey, "peer-secret");

  // GET then PUT of the same body keeps every secret; the file reads back.
  auto body = get("/api/v1/config").Body;
  // The body from GET carries asterisks in place of the secrets. The update must read that mask as
  // "unchanged"; otherwise the asterisks themselves would be saved as passwords.
  ASSERT_EQ(send("PUT", "/api/v1/config", body).StatusCode, 200);
  config::LoadOptions lo;
  // Hides the environment of the machine running the test, so the values checked below can come
  // only from the file and the loader's defaults.
  lo.getenv = [](const std::string&) { return std::nullopt; };
  auto loaded = config::Load(path, lo);
  EXPECT_EQ(loaded.Mode, "sensor");
  EXPECT_EQ(loaded.Edge.Region, "eu-west");
  EXPECT_EQ(loaded.Redis.Password, "redis-secret");
  EXPECT_EQ(loaded.Signatures.AIAPIKey, "ai-secret");
  EXPECT_EQ(loaded.Peer.SharedKey, "peer-secret");
  EXPECT_EQ(loaded.API.Port, 8080);
  EXPECT_EQ(loaded.IPFIX.OurInterfaces, std::vector<uint32_t>{522});
}

TEST_F(Handlers, ConfigUpdateWithoutFile) {
  start();
  // The body is valid and sent as admin; it is refused because start() was given no path and there
  // is nowhere to save it.
  auto put = send("PUT", "/api/v1/config", R"({"Mode":"sensor"})");
  EXPECT_EQ(put.StatusCode, 400);
  EXPECT_EQ(put.Body, R"({"error":"No config file path configured"})");
}

}  // namespace
}  // namespace torvane::api
