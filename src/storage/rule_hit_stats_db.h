// Per-rule match counts a minute, rolled into five-minute and hourly sums,
// and the running totals kept in the rules table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "storage/database.h"

namespace torvane::storage {

struct RuleHitRecord {
  std::string RuleID;
  base::Time Timestamp;
  std::string Resolution;
  int64_t MatchCount = 0;
  uint64_t MatchedPackets = 0;
  uint64_t MatchedOctets = 0;

  base::Json ToJson() const;
  friend bool operator==(const RuleHitRecord&, const RuleHitRecord&) = default;
};

void to_json(base::Json& j, const RuleHitRecord& v);

class RuleHitStatsStorer {
 public:
  virtual ~RuleHitStatsStorer() = default;
  virtual void Cleanup() = 0;
  virtual void Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                          base::Duration window, base::Duration age) = 0;
  virtual std::vector<RuleHitRecord> QueryByRule(const std::string& ruleID, const std::string& resolution,
                                                 base::Time start, base::Time end) = 0;
  virtual void SaveBatch(const std::vector<RuleHitRecord>& records) = 0;
  virtual void UpdateCumulative(const std::string& ruleID, int64_t matches, uint64_t packets, uint64_t octets,
                                base::Time lastMatch) = 0;
};

class RuleHitStatsDBStore final : public RuleHitStatsStorer {
 public:
  explicit RuleHitStatsDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance());

  // Keeps "1m" rows 1 day, "5m" rows 7 days, "1h" rows 90 days; never fails.
  void Cleanup() override;
  // Rolls source rows older than age into target rows per rule and window,
  // summing the counts.
  void Downsample(const std::string& sourceResolution, const std::string& targetResolution, base::Duration window,
                  base::Duration age) override;
  // The rule's rows of the resolution in [start, end], oldest first.
  std::vector<RuleHitRecord> QueryByRule(const std::string& ruleID, const std::string& resolution, base::Time start,
                                         base::Time end) override;
  // All records in one transaction (INSERT OR REPLACE); any failure leaves none.
  void SaveBatch(const std::vector<RuleHitRecord>& records) override;
  // Adds to the rule's totals in one UPDATE; an unknown rule changes nothing.
  void UpdateCumulative(const std::string& ruleID, int64_t matches, uint64_t packets, uint64_t octets,
                        base::Time lastMatch) override;

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
