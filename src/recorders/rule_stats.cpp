#include "recorders/rule_stats.h"

#include <mutex>
#include <vector>

#include "recorders/rollup.h"
#include "storage/rule_hit_stats_db.h"

namespace torvane::recorders {

using namespace std::chrono_literals;

RuleHitCounter::RuleHitCounter(storage::RuleHitStatsStorer& store, logging::Logger logger, base::Clock& clock)
    : store_(store), logger_(std::move(logger)), clock_(clock), tasks_(logger_) {}

RuleHitCounter::~RuleHitCounter() {
  // Destruction without Stop writes nothing more: the store may be gone.
  finalFlush_.store(false);
  Stop();
}

RuleHitCounter::Counts& RuleHitCounter::entry(const std::string& ruleID) {
  {
    base::ReaderMutexLock lock(&mu_);
    if (auto it = counters_.find(ruleID); it != counters_.end()) return *it->second;
  }
  base::MutexLock lock(&mu_);
  auto& slot = counters_[ruleID];
  if (!slot) slot = std::make_unique<Counts>();
  return *slot;
}

void RuleHitCounter::RecordMatch(const std::string& ruleID, uint64_t packets, uint64_t octets) {
  if (ruleID.empty()) return;
  // Entries live as long as the counter, so the reference outlives the lock.
  Counts& c = entry(ruleID);
  c.matches.fetch_add(1, std::memory_order_relaxed);
  c.packets.fetch_add(packets, std::memory_order_relaxed);
  c.octets.fetch_add(octets, std::memory_order_relaxed);
}

void RuleHitCounter::Start() {
  const auto lastFlush = [this] {
    if (finalFlush_.load()) flush();  // the counts of the last, partial minute
  };
  if (!tasks_.Start({kFlushInterval, [this] { flush(); }, "Failed to save rule hit stats", lastFlush},
                    {kDownsampleInterval, [this] { downsample(); }, "Rule hit roll-up failed"})) {
    return;
  }
  logger_.Info("Rule hit counter started");
}

void RuleHitCounter::Stop() { tasks_.Stop(); }

void RuleHitCounter::flush() {
  std::vector<std::pair<std::string, Counts*>> entries;
  {
    base::ReaderMutexLock lock(&mu_);
    entries.reserve(counters_.size());
    for (const auto& [id, c] : counters_) entries.emplace_back(id, c.get());
  }
  const base::Time rowTime = storage::WindowStart(clock_.Now(), 1min);
  std::vector<storage::RuleHitRecord> records;
  for (const auto& [id, c] : entries) {
    const int64_t matches = c->matches.exchange(0, std::memory_order_relaxed);
    const uint64_t packets = c->packets.exchange(0, std::memory_order_relaxed);
    const uint64_t octets = c->octets.exchange(0, std::memory_order_relaxed);
    if (matches == 0) {
      // A match recorded between the exchanges above has its packets and
      // octets here and its count still in the entry: they go back, to be
      // written with it by the next flush.
      if (packets != 0) c->packets.fetch_add(packets, std::memory_order_relaxed);
      if (octets != 0) c->octets.fetch_add(octets, std::memory_order_relaxed);
      continue;
    }
    records.push_back(storage::RuleHitRecord{id, rowTime, storage::kResolution1m, matches, packets, octets});
    try {
      store_.UpdateCumulative(id, matches, packets, octets, rowTime);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to update rule cumulative counters", {logging::String("rule_id", id), logging::Err(e)});
    }
  }
  if (records.empty()) return;
  // A row replaces one of the same rule and minute, so a second flush in
  // one minute (the last one at stop) writes that minute's sum.
  if (rowTime == lastRowTime_) {
    for (auto& r : records) {
      if (auto it = lastWritten_.find(r.RuleID); it != lastWritten_.end()) {
        r.MatchCount += it->second.MatchCount;
        r.MatchedPackets += it->second.MatchedPackets;
        r.MatchedOctets += it->second.MatchedOctets;
      }
    }
  } else {
    lastWritten_.clear();
    lastRowTime_ = rowTime;
  }
  try {
    store_.SaveBatch(records);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to save rule hit stats", {logging::Err(e)});
    return;
  }
  for (auto& r : records) lastWritten_[r.RuleID] = std::move(r);
}

void RuleHitCounter::downsample() {
  static constexpr RollUpStep kSteps[] = {kMinutesToFiveMinutes, kFiveMinutesToHours};
  RollUp({"Rule hit", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [this] { store_.Cleanup(); }},
         kSteps, logger_);
}

}  // namespace torvane::recorders
