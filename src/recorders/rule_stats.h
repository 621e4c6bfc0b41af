// Per-rule match counting: how many windows each rule matched and how many
// packets and octets those windows carried.
//
// RecordMatch (detection task, once per matched key and window) adds to
// atomic counts; after a rule's first match it costs one shared-lock lookup
// and three atomic additions. Once a minute the counts are exchanged for
// zero and written as one "1m" row per rule that matched, in one batch,
// with the rule's running totals advanced; every hour the series is rolled
// up ("1m" to "5m" after a day, "5m" to "1h" after a week) and expired.
//
// A match recorded while a flush runs lands in this minute or the next; as
// the three counts are exchanged one by one, its count and its traffic may
// land in different minutes. Counts of a failed write are lost (logged).
//
// Entries are never removed: there is one per rule id ever matched, and
// rule ids come from operators, not from traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "detection/companions.h"
#include "log/logger.h"
#include "recorders/tasks.h"
#include "storage/rule_hit_stats_db.h"

namespace torvane::recorders {

class RuleHitCounter final : public detection::RuleHitRecorder {
 public:
  static constexpr base::Duration kFlushInterval = std::chrono::minutes(1);
  static constexpr base::Duration kDownsampleInterval = std::chrono::hours(1);

  RuleHitCounter(storage::RuleHitStatsStorer& store, logging::Logger logger,
                 base::Clock& clock = base::SystemClock::Instance());
  ~RuleHitCounter() override;
  RuleHitCounter(const RuleHitCounter&) = delete;
  RuleHitCounter& operator=(const RuleHitCounter&) = delete;

  // An empty rule id counts nothing.
  void RecordMatch(const std::string& ruleID, uint64_t packets, uint64_t octets) ABSL_LOCKS_EXCLUDED(mu_) override;

  // Starts the flush (every minute) and roll-up (every hour) tasks.
  void Start();
  // Ends both tasks; the flush task flushes one last time first. The
  // destructor stops them without that flush.
  void Stop();

  // Periodic steps; tests call them directly. One caller at a time
  // (the flush task, or the test).
  void flush() ABSL_LOCKS_EXCLUDED(mu_);
  void downsample();

 private:
  struct Counts {
    std::atomic<int64_t> matches{0};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> octets{0};
  };
  Counts& entry(const std::string& ruleID) ABSL_LOCKS_EXCLUDED(mu_);

  storage::RuleHitStatsStorer& store_;
  logging::Logger logger_;
  base::Clock& clock_;
  base::Mutex mu_;  // the table, not the counts
  absl::flat_hash_map<std::string, std::unique_ptr<Counts>> counters_ ABSL_GUARDED_BY(mu_);
  // The rows of the last flush, for a second flush in the same minute.
  base::Time lastRowTime_{};
  absl::flat_hash_map<std::string, storage::RuleHitRecord> lastWritten_;
  std::atomic<bool> finalFlush_{true};
  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
