#include "mitigation/scrub_rules.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/time.h"
#include "mitigation/bgp_speaker.h"

namespace torvane::mitigation {

namespace {

struct VectorRow {
  std::string_view type;
  bool mapped;
  VectorRuleMapping mapping;
  std::string_view abbreviation;
};

const std::vector<VectorRow>& vectorTable() {
  static const std::vector<VectorRow> rows = {
      {"dns_amplification", true, {"udp", 53, "discard"}, "DNS"},
      {"ntp_amplification", true, {"udp", 123, "discard"}, "NTP"},
      {"ssdp_amplification", true, {"udp", 1900, "discard"}, "SSDP"},
      {"memcached_amplification", true, {"udp", 11211, "discard"}, "MEMCACHED"},
      {"cldap_amplification", true, {"udp", 389, "discard"}, "CLDAP"},
      {"chargen_amplification", true, {"udp", 19, "discard"}, "CHARGEN"},
      {"snmp_amplification", true, {"udp", 161, "discard"}, "SNMP"},
      {"mdns_amplification", true, {"udp", 5353, "discard"}, "MDNS"},
      {"syn_flood", true, {"tcp", 0, "rate-limit"}, "SYN"},
      {"ack_flood", true, {"tcp", 0, "rate-limit"}, "ACK"},
      {"rst_flood", true, {"tcp", 0, "rate-limit"}, "RST"},
      {"icmp_flood", true, {"icmp", 0, "discard"}, "ICMP"},
      {"gre_flood", true, {"gre", 0, "discard"}, "GRE"},
      {"generic_udp_flood", true, {"udp", 0, "rate-limit"}, "UDP"},
      {"fragment_flood", true, {"", 0, "discard"}, "FRAG"},
      {"volumetric", false, {}, "VOL"},
      {"multi_vector", false, {}, "MULTI"},
  };
  return rows;
}

const VectorRow* rowFor(std::string_view type) {
  for (const auto& r : vectorTable()) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<VectorRuleMapping> VectorRuleMappingFor(std::string_view vectorType) {
  const VectorRow* r = rowFor(vectorType);
  if (r == nullptr || !r->mapped) return std::nullopt;
  return r->mapping;
}

std::string VectorAbbreviation(std::string_view vectorType) {
  const VectorRow* r = rowFor(vectorType);
  return r == nullptr ? "UNK" : std::string(r->abbreviation);
}

ScrubRuleGenerator::ScrubRuleGenerator(const config::ScrubbingConfig& cfg, const WhitelistMatcher* whitelist,
                                       logging::Logger logger, base::Clock& clock)
    : cfg_(std::make_shared<const config::ScrubbingConfig>(cfg)),
      whitelist_(whitelist),
      logger_(std::move(logger)),
      clock_(clock) {}

void ScrubRuleGenerator::UpdateConfig(const config::ScrubbingConfig& cfg) {
  cfg_.store(std::make_shared<const config::ScrubbingConfig>(cfg));
}

std::vector<models::ScrubRule> ScrubRuleGenerator::GenerateRules(const models::Attack& attack) const {
  const auto cfg = cfg_.load();
  const base::Time now = clock_.Now();
  const base::Time expires = base::SaturatingAdd(now, base::ClampedSpan(cfg->DefaultTTLMin, std::chrono::minutes(1)));
  const std::string target = DashedAddress(attack.TargetIP);

  auto base = [&](models::ScrubRule& r) {
    r.ID = base::NewUUID();
    r.AttackID = attack.ID;
    r.TargetIP = attack.TargetIP;
    r.Status = models::ScrubStatusActive;
    r.CreatedAt = now;
    r.UpdatedAt = now;
    r.RefreshedAt = now;
    r.ExpiresAt = expires;
  };

  std::vector<models::ScrubRule> rules;
  for (const auto& v : attack.Vectors) {
    auto mapping = VectorRuleMappingFor(v.VectorType);
    if (!mapping) continue;
    models::ScrubRule r;
    base(r);
    r.VectorType = v.VectorType;
    r.Protocol = mapping->Protocol;
    r.SourcePort = mapping->SrcPort;
    r.Action = mapping->Action;
    r.RateLimitBps = mapping->Action == models::ScrubActionRateLimit ? cfg->RateLimitBps : 0;
    r.RuleName = "SCRUB-" + target + "-" + VectorAbbreviation(v.VectorType);
    rules.push_back(std::move(r));
  }

  const int64_t budget =
      std::clamp<int64_t>(cfg->MaxRulesPerDest - static_cast<int64_t>(rules.size()), 0, kMaxSourceBlocksPerCall);
  int64_t blocks = 0;
  for (const auto& src : attack.TopSources) {
    if (blocks >= budget) break;
    if (whitelist_ != nullptr && whitelist_->Contains(src)) continue;
    models::ScrubRule r;
    base(r);
    r.VectorType = models::AttackTypeSourceBlock;
    r.SourceIP = src;
    r.Action = models::ScrubActionDiscard;
    r.RuleName = SourceBlockRuleName(attack.TargetIP, src);
    rules.push_back(std::move(r));
    blocks++;
  }
  return rules;
}

std::string DashedAddress(const std::string& ip) {
  std::string out = ip;
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

std::string BlackholeRuleName(const std::string& targetIP) { return "NR-" + targetIP; }

std::string SourceBlockRuleName(const std::string& targetIP, const std::string& sourceIP) {
  return "SRCBLK-" + DashedAddress(targetIP) + "-" + DashedAddress(sourceIP);
}

}  // namespace torvane::mitigation
