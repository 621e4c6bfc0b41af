#include "mitigation/scrub_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mitigation/whitelist.h"

namespace torvane::mitigation {
namespace {

models::Attack attackOn(const std::string& target, const std::vector<std::string>& vectors,
                        const std::vector<std::string>& top) {
  models::Attack a;
  a.ID = "att-1";
  a.TargetIP = target;
  for (const auto& v : vectors) {
    models::AttackVector vec;
    vec.VectorType = v;
    vec.Protocol = 99;  // the vector's own protocol and port play no part
    vec.SourcePort = 7777;
    a.Vectors.push_back(vec);
  }
  a.TopSources = top;
  return a;
}

std::vector<std::string> hosts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("198.51.100." + std::to_string(i));
  return out;
}

TEST(ScrubRuleGenerator, VectorTable) {
  struct Row {
    const char* type;
    const char* protocol;
    int64_t port;
    const char* action;
    const char* abbreviation;
  } rows[] = {
      {"dns_amplification", "udp", 53, "discard", "DNS"},
      {"ntp_amplification", "udp", 123, "discard", "NTP"},
      {"ssdp_amplification", "udp", 1900, "discard", "SSDP"},
      {"memcached_amplification", "udp", 11211, "discard", "MEMCACHED"},
      {"cldap_amplification", "udp", 389, "discard", "CLDAP"},
      {"chargen_amplification", "udp", 19, "discard", "CHARGEN"},
      {"snmp_amplification", "udp", 161, "discard", "SNMP"},
      {"mdns_amplification", "udp", 5353, "discard", "MDNS"},
      {"syn_flood", "tcp", 0, "rate-limit", "SYN"},
      {"ack_flood", "tcp", 0, "rate-limit", "ACK"},
      {"rst_flood", "tcp", 0, "rate-limit", "RST"},
      {"icmp_flood", "icmp", 0, "discard", "ICMP"},
      {"gre_flood", "gre", 0, "discard", "GRE"},
      {"generic_udp_flood", "udp", 0, "rate-limit", "UDP"},
      {"fragment_flood", "", 0, "discard", "FRAG"},
  };
  config::ScrubbingConfig cfg;
  cfg.RateLimitBps = 5'000'000;
  base::ManualClock clock;
  ScrubRuleGenerator gen(cfg, nullptr, logging::Logger::Nop(), clock);
  for (const Row& r : rows) {
    auto rules = gen.GenerateRules(attackOn("192.0.2.10", {r.type}, {}));
    ASSERT_EQ(rules.size(), 1u) << r.type;
    const models::ScrubRule& rule = rules[0];
    EXPECT_EQ(rule.RuleName, std::string("SCRUB-192-0-2-10-") + r.abbreviation);
    EXPECT_EQ(rule.VectorType, r.type);
    EXPECT_EQ(rule.Protocol, r.protocol) << r.type;
    EXPECT_EQ(rule.SourcePort, r.port) << r.type;
    EXPECT_EQ(rule.Action, r.action) << r.type;
    EXPECT_EQ(rule.RateLimitBps, std::string(r.action) == "rate-limit" ? 5'000'000u : 0u) << r.type;
    EXPECT_EQ(rule.SourceIP, "");
    EXPECT_EQ(rule.Status, "active");
    EXPECT_EQ(rule.TargetIP, "192.0.2.10");
    EXPECT_EQ(rule.AttackID, "att-1");
    EXPECT_EQ(rule.PathUUID, "");
    EXPECT_EQ(rule.RefreshedAt, clock.Now());
    EXPECT_EQ(rule.ExpiresAt, clock.Now() + std::chrono::minutes(60));
  }
  for (const char* unmapped :
       {"volumetric", "multi_vector", "outbound_scan", "outbound_flood", "source_block", "bogus"}) {
    EXPECT_TRUE(gen.GenerateRules(attackOn("192.0.2.10", {unmapped}, {})).empty()) << unmapped;
  }
  EXPECT_EQ(VectorAbbreviation("volumetric"), "VOL");
  EXPECT_EQ(VectorAbbreviation("multi_vector"), "MULTI");
  EXPECT_EQ(VectorAbbreviation("outbound_scan"), "UNK");
  EXPECT_TRUE(gen.GenerateRules(attackOn("192.0.2.10", {}, {})).empty());
}

TEST(ScrubRuleGenerator, SourceBlockBudget) {
  struct Case {
    int64_t maxRules;
    int vectors;
    int sources;
    size_t blocks;
  } cases[] = {
      {50, 2, 30, 20},                                // at most 20 per call
      {3, 2, 30, 1},   {2, 2, 30, 0}, {1, 2, 30, 0},  // the vector rules are all returned all the same
      {-5, 0, 30, 0},  {10, 0, 4, 4},
  };
  base::ManualClock clock;
  for (const Case& c : cases) {
    config::ScrubbingConfig cfg;
    cfg.MaxRulesPerDest = c.maxRules;
    ScrubRuleGenerator gen(cfg, nullptr, logging::Logger::Nop(), clock);
    std::vector<std::string> vectors(c.vectors >= 1 ? 1 : 0, "dns_amplification");
    if (c.vectors >= 2) vectors.push_back("syn_flood");
    auto rules = gen.GenerateRules(attackOn("192.0.2.10", vectors, hosts(c.sources)));
    ASSERT_EQ(rules.size(), static_cast<size_t>(c.vectors) + c.blocks) << c.maxRules;
    for (size_t i = c.vectors; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].VectorType, "source_block");
      EXPECT_EQ(rules[i].Action, "discard");
      EXPECT_EQ(rules[i].Protocol, "");
      EXPECT_EQ(rules[i].SourceIP, hosts(c.sources)[i - c.vectors]);
      EXPECT_EQ(rules[i].RuleName, "SRCBLK-192-0-2-10-198-51-100-" + std::to_string(i - c.vectors + 1));
    }
  }
}

TEST(ScrubRuleGenerator, WhitelistedSourcesDoNotUseTheBudget) {
  WhitelistMatcher whitelist;
  std::vector<models::WhitelistEntry> entries;
  for (int i = 1; i <= 5; ++i)
    entries.push_back({"w" + std::to_string(i), "198.51.100." + std::to_string(i), "", {}, {}});
  whitelist.Reload(entries);
  config::ScrubbingConfig cfg;
  base::ManualClock clock;
  ScrubRuleGenerator gen(cfg, &whitelist, logging::Logger::Nop(), clock);
  auto rules = gen.GenerateRules(attackOn("192.0.2.10", {}, hosts(30)));
  ASSERT_EQ(rules.size(), 20u);
  EXPECT_EQ(rules.front().SourceIP, "198.51.100.6");
  EXPECT_EQ(rules.back().SourceIP, "198.51.100.25");
  std::set<std::string> ids;
  for (const auto& r : rules) ids.insert(r.ID);
  EXPECT_EQ(ids.size(), rules.size());
}

TEST(WhitelistMatcher, EntryForms) {
  WhitelistMatcher m;
  EXPECT_FALSE(m.Contains("198.51.100.1"));  // empty
  m.Reload({
      {"a", "198.51.100.77/24", "", {}, {}},  // held as 198.51.100.0/24
      {"b", "203.0.113.7", "", {}, {}},
      {"c", "not an address", "", {}, {}},
      {"d", "2001:db8::/32", "", {}, {}},
      {"e", "::ffff:192.0.2.9", "", {}, {}},
  });
  EXPECT_EQ(m.Count(), 4u);
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"198.51.100.99", true},
      {"198.51.100.0", true},
      {"198.51.101.1", false},
      {"203.0.113.7", true},
      {"203.0.113.8", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"192.0.2.9", true},
      {"::ffff:203.0.113.7", true},
      {"garbage", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m.Contains(c.ip), c.in) << c.ip;
  m.Reload({});
  EXPECT_FALSE(m.Contains("203.0.113.7"));
}

}  // namespace
}  // namespace torvane::mitigation
