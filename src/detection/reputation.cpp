#include "detection/reputation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "ipfix/types.h"
#include "netutil/cidr.h"

namespace torvane::detection {

namespace {

constexpr auto kWeek = std::chrono::hours(168);

}  // namespace

base::Json IPReputationJson(const IPReputation& r) {
  base::Json j = base::Json::object();
  j["ip"] = r.IP;
  j["score"] = base::RealOrZero(r.Score);
  j["attack_count"] = r.AttackCount;
  j["last_attack_at"] = base::TimeJson(r.LastAttackAt);
  j["first_seen_at"] = base::TimeJson(r.FirstSeenAt);
  return j;
}

std::optional<IPReputation> IPReputationFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  IPReputation r;
  base::ReadString(j, "ip", r.IP);
  base::ReadDouble(j, "score", r.Score);
  base::ReadInt(j, "attack_count", r.AttackCount);
  base::ReadTime(j, "last_attack_at", r.LastAttackAt);
  base::ReadTime(j, "first_seen_at", r.FirstSeenAt);
  return r;
}

base::Json ASNReputationJson(const ASNReputation& r) {
  base::Json j = base::Json::object();
  j["asn"] = r.ASN;
  j["asn_name"] = r.ASNName;
  j["score"] = base::RealOrZero(r.Score);
  j["attack_count"] = r.AttackCount;
  j["unique_ips"] = r.UniqueIPs;
  j["last_attack_at"] = base::TimeJson(r.LastAttackAt);
  return j;
}

base::Json ReputationTableJson(const std::map<std::string, IPReputation>& table) {
  base::Json j = base::Json::object();
  for (const auto& [ip, r] : table) j[ip] = IPReputationJson(r);
  return j;
}

std::map<std::string, IPReputation> ReputationTableFromJson(const base::Json& j) {
  std::map<std::string, IPReputation> out;
  if (!j.is_object()) return out;
  for (const auto& [ip, v] : j.items()) {
    if (auto r = IPReputationFromJson(v)) out.emplace(ip, std::move(*r));
  }
  return out;
}

ReputationTracker::ReputationTracker(logging::Logger logger, base::Clock& clock, double decayRate)
    : logger_(std::move(logger)), clock_(clock), decayRate_(decayRate) {}

double ReputationTracker::decayed(const Entry& e, base::Time now) const {
  if (now <= e.lastAttackAt) return e.score;
  const auto weeks = (now - e.lastAttackAt) / kWeek;
  return e.score * std::pow(1 - decayRate_, static_cast<double>(weeks));
}

IPReputation ReputationTracker::record(uint32_t ip, const Entry& e) {
  return IPReputation{ipfix::IPv4String(ip), e.score, e.attackCount, e.lastAttackAt, e.firstSeenAt};
}

void ReputationTracker::RecordAttackSources(const std::vector<std::string>& sources, double severity) {
  const double add = std::isfinite(severity) ? std::min(10 + 5 * severity, 30.0) : 10.0;
  const base::Time now = clock_.Now();
  base::MutexLock lock(&mu_);
  for (const auto& text : sources) {
    const auto ip = netutil::ParseIPv4(text);
    if (!ip) continue;
    auto it = ips_.find(*ip);
    if (it == ips_.end()) {
      if (ips_.size() >= kMaxEntries) continue;
      it = ips_.emplace(*ip, Entry{0, 0, now, now}).first;
    }
    Entry& e = it->second;
    ++e.attackCount;
    e.lastAttackAt = now;
    e.score = std::clamp(e.score + add, 0.0, 100.0);
  }
}

double ReputationTracker::ThresholdMultiplier(const std::vector<std::string>& sources) {
  if (sources.empty()) return 1;
  const base::Time now = clock_.Now();
  base::ReaderMutexLock lock(&mu_);
  double sum = 0;
  int n = 0;
  for (const auto& text : sources) {
    const auto ip = netutil::ParseIPv4(text);
    if (!ip) continue;
    auto it = ips_.find(*ip);
    if (it == ips_.end()) continue;
    const double s = decayed(it->second, now);
    if (s > 0) {
      sum += s;
      ++n;
    }
  }
  if (n == 0) return 1;
  return 1 - (sum / n) * 0.004;
}

double ReputationTracker::GetIPScore(const std::string& text) const {
  const auto ip = netutil::ParseIPv4(text);
  if (!ip) return 0;
  base::ReaderMutexLock lock(&mu_);
  auto it = ips_.find(*ip);
  return it == ips_.end() ? 0 : decayed(it->second, clock_.Now());
}

std::vector<IPReputation> ReputationTracker::TopOffenders(int64_t n) const {
  const base::Time now = clock_.Now();
  std::vector<IPReputation> out;
  {
    base::ReaderMutexLock lock(&mu_);
    for (const auto& [ip, e] : ips_) {
      const double s = decayed(e, now);
      if (s <= 1) continue;
      IPReputation r = record(ip, e);
      r.Score = s;
      out.push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const IPReputation& a, const IPReputation& b) { return a.Score > b.Score; });
  if (n >= 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<ASNReputation> ReputationTracker::TopASNOffenders(int64_t) const { return {}; }

std::map<std::string, IPReputation> ReputationTracker::ExportIPs() const {
  std::map<std::string, IPReputation> out;
  base::ReaderMutexLock lock(&mu_);
  for (const auto& [ip, e] : ips_) {
    IPReputation r = record(ip, e);
    std::string key = r.IP;
    out.emplace(std::move(key), std::move(r));
  }
  return out;
}

int64_t ReputationTracker::ImportIPs(const std::map<std::string, IPReputation>& table, int64_t* refusedOut) {
  const base::Time now = clock_.Now();
  int64_t added = 0;
  int64_t refused = 0;
  {
    base::MutexLock lock(&mu_);
    for (const auto& [text, r] : table) {
      const auto ip = netutil::ParseIPv4(text);
      const bool valid = ip && std::isfinite(r.Score) && r.Score >= 0 && r.Score <= 100 && r.AttackCount >= 0 &&
                         r.LastAttackAt <= now && r.FirstSeenAt <= now;
      if (!valid) {
        ++refused;
        continue;
      }
      if (ips_.contains(*ip)) continue;
      if (ips_.size() >= kMaxEntries) {
        ++refused;
        continue;
      }
      ips_.emplace(*ip, Entry{r.Score, r.AttackCount, r.LastAttackAt, r.FirstSeenAt});
      ++added;
    }
  }
  if (refused > 0) {
    logger_.Warn("Refused imported reputations", {logging::Int("refused", refused), logging::Int("added", added)});
  }
  if (refusedOut) *refusedOut = refused;
  return added;
}

int64_t ReputationTracker::Len() const {
  base::ReaderMutexLock lock(&mu_);
  return static_cast<int64_t>(ips_.size());
}

}  // namespace torvane::detection
