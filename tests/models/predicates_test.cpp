// Predicates and conversions of the records, with the time boundaries
// taken from a manual clock.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "models/apikey.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "models/protection.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "models/user.h"

using namespace torvane::models;
using namespace std::chrono_literals;

namespace {

TEST(APIKeyPredicates, ExpiryBoundaryAndLabels) {
  base::ManualClock clock;
  const base::Time now = clock.Now();
  struct Case {
    const char* name;
    bool revoked;
    std::optional<base::Time> expires;
    bool valid;
    bool expired;
    const char* label;
  } cases[] = {
      {"no expiry", false, std::nullopt, true, false, "active"},
      {"expires exactly now", false, now, true, false, "active"},
      {"expired one nanosecond ago", false, now - 1ns, false, true, "expired"},
      {"expired one second ago", false, now - 1s, false, true, "expired"},
      {"revoked with future expiry", true, now + 1h, false, false, "revoked"},
      {"revoked and expired", true, now - 1h, false, true, "revoked"},
  };
  for (const auto& c : cases) {
    APIKey k;
    k.Revoked = c.revoked;
    k.ExpiresAt = c.expires;
    EXPECT_EQ(k.IsValid(now), c.valid) << c.name;
    EXPECT_EQ(k.IsExpired(now), c.expired) << c.name;
    EXPECT_EQ(k.StatusLabel(now), c.label) << c.name;
  }
  APIKey forever;
  clock.Advance(24h * 365 * 100);
  EXPECT_TRUE(forever.IsValid(clock.Now()));
}

TEST(ExpiryPredicates, MitigationAndRuleExpireOnlyAfterTheInstant) {
  base::ManualClock clock;
  const base::Time at = clock.Now();
  MitigationAction m;
  Rule r;
  EXPECT_FALSE(m.IsExpired(at + 1000h));
  EXPECT_FALSE(r.IsExpired(at + 1000h));
  m.ExpiresAt = at;
  r.ExpiresAt = at;
  for (auto [offset, want] : {std::pair{-1ns, false}, {0ns, false}, {1ns, true}, {1h, true}}) {
    EXPECT_EQ(m.IsExpired(at + offset), want) << offset.count();
    EXPECT_EQ(r.IsExpired(at + offset), want) << offset.count();
  }
}

TEST(MitigationPredicates, ActiveRetryAndSummary) {
  struct Case {
    const char* status;
    int64_t retries;
    bool active;
    bool retry;
  } cases[] = {
      {"failed", 0, false, true},  {"failed", 2, false, true},  {"failed", 3, false, false},
      {"failed", 9, false, false}, {"active", 0, true, false},  {"removed", 0, false, false},
      {"Failed", 0, false, false}, {"Active", 0, false, false}, {"pending", 0, false, false},
  };
  for (const auto& c : cases) {
    MitigationAction m;
    m.Status = c.status;
    m.RetryCount = c.retries;
    EXPECT_EQ(m.IsActive(), c.active) << c.status << " " << c.retries;
    EXPECT_EQ(m.ShouldRetry(), c.retry) << c.status << " " << c.retries;
  }

  MitigationAction m;
  m.ID = "id";
  m.TargetIP = "192.0.2.1";
  m.Type = MitigationTypeNullRoute;
  m.Status = MitigationStatusActive;
  m.CreatedAt = base::FromCivilUTC(2026, 1, 1);
  m.ExpiresAt = base::FromCivilUTC(2026, 1, 2);
  m.CreatedBy = "peer:edge-b";
  m.EdgeName = "edge-a";
  m.SourceIP = "not in the summary";
  MitigationSummary want{"id", "192.0.2.1", "null-route", "active", m.CreatedAt, m.ExpiresAt, "peer:edge-b", "edge-a"};
  EXPECT_EQ(m.ToSummary(), want);
}

TEST(AttackPredicates, ActiveAndDuration) {
  for (auto [status, active] :
       {std::pair{"active", true}, {"pending", true}, {"ended", false}, {"ACTIVE", false}, {"", false}}) {
    Attack a;
    a.Status = status;
    EXPECT_EQ(a.IsActive(), active) << status;
  }

  base::ManualClock clock;
  Attack a;
  a.DetectedAt = clock.Now();
  clock.Advance(90s);
  EXPECT_EQ(a.Duration(clock.Now()), 90s);
  clock.Advance(30s);
  EXPECT_EQ(a.Duration(clock.Now()), 120s);  // grows while it runs

  a.EndedAt = clock.Now();
  clock.Advance(1h);
  EXPECT_EQ(a.Duration(clock.Now()), 120s);  // fixed once ended

  a.EndedAt = a.DetectedAt - 5s;  // a signed duration
  EXPECT_EQ(a.Duration(clock.Now()), -5s);
}

TEST(ProtectedPrefixPredicates, ModesAndDisplay) {
  for (auto [mode, prot] :
       {std::pair{"standard", true}, {"scrub", true}, {"none", false}, {"Scrub", false}, {"", false}}) {
    ProtectedPrefix p;
    p.ProtectionMode = mode;
    EXPECT_EQ(p.IsProtected(), prot) << mode;
  }
  struct Case {
    const char* prefix;
    bool single;
    const char* display;
  } cases[] = {
      {"192.0.2.7/32", true, "192.0.2.7"},
      {"2001:db8::1/128", true, "2001:db8::1"},
      {"2001:DB8:0:0::1/128", true, "2001:db8::1"},
      {"::ffff:192.0.2.9/128", true, "192.0.2.9"},
      {"192.0.2.0/24", false, "192.0.2.0/24"},
      {"example/32", true, "example/32"},
      {"192.0.2.300/32", true, "192.0.2.300/32"},
      {"10.0.0.1/320", false, "10.0.0.1/320"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ProtectedPrefix p;
    p.Prefix = c.prefix;
    EXPECT_EQ(p.IsSingleHost(), c.single) << c.prefix;
    EXPECT_EQ(p.DisplayPrefix(), c.display) << c.prefix;
  }
}

TEST(UserPredicates, RolesAreCaseExact) {
  struct Case {
    const char* role;
    bool rules, mitigations, users, viewOnly;
  } cases[] = {
      {"admin", true, true, true, false},       {"operator", true, true, false, false},
      {"viewer", false, false, false, true},    {"Admin", false, false, false, false},
      {"OPERATOR", false, false, false, false}, {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    User u;
    u.Role = c.role;
    EXPECT_EQ(u.CanManageRules(), c.rules) << c.role;
    EXPECT_EQ(u.CanManageMitigations(), c.mitigations) << c.role;
    EXPECT_EQ(u.CanManageUsers(), c.users) << c.role;
    EXPECT_EQ(u.CanViewOnly(), c.viewOnly) << c.role;
  }
}

TEST(UserConversions, CopyEveryField) {
  User u{"id",
         "name",
         "hash",
         "e@x",
         "viewer",
         true,
         base::FromCivilUTC(2026, 1, 1),
         base::FromCivilUTC(2026, 1, 2),
         base::FromCivilUTC(2026, 1, 3)};
  EXPECT_EQ(u.ToStorable().ToUser(), u);
  EXPECT_EQ(u.ToStorable().PasswordHash, "hash");
  EXPECT_EQ(u.ToUserInfo(), (UserInfo{"id", "name", "e@x", "viewer"}));
}

TEST(ServiceDefaultsTable, SevenFreshRows) {
  auto t = BuiltInServiceDefaults();
  ASSERT_EQ(t.size(), 7u);
  const auto& web = t.at("web");
  EXPECT_EQ(web.BaselineAlpha, 0.05);
  EXPECT_EQ(web.MinBaselineSamples, 60);
  EXPECT_EQ(web.PacketRateZ, 3.5);
  EXPECT_EQ(web.MinPacketRate, 500u);
  EXPECT_EQ(web.ExpectedProtocols, std::vector<uint8_t>{6});
  EXPECT_EQ(web.ExpectedPorts, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(t.at("dns").MinPacketRate, 10000u);
  EXPECT_EQ(t.at("game").ExpectedPorts, (std::vector<uint16_t>{25565, 27015}));
  EXPECT_FALSE(t.at("generic").ExpectedPorts.has_value());

  // A caller's change does not reach the next caller.
  t.at("web").PacketRateZ = 99;
  t.erase("dns");
  auto fresh = BuiltInServiceDefaults();
  EXPECT_EQ(fresh.at("web").PacketRateZ, 3.5);
  EXPECT_EQ(fresh.count("dns"), 1u);

  base::Json j = ServiceDefaultsTableJson(fresh);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dns", "game", "generic", "mail", "streaming", "voip", "web"}));
  EXPECT_EQ(j["voip"]["expected_protocols"], "EQ==");
  EXPECT_EQ(j["mail"]["expected_ports"], base::Json::parse("[25,465,587]"));
}

}  // namespace
