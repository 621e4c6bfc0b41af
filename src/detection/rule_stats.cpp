#include "detection/rule_stats.h"

#include <mutex>
#include <vector>

#include "base/periodic.h"
#include "storage/downsample.h"
#include "storage/rule_hit_stats_db.h"

namespace torvane::detection {

using namespace std::chrono_literals;

RuleHitCounter::RuleHitCounter(storage::RuleHitStatsStorer& store, logging::Logger logger, base::Clock& clock)
    : store_(store), logger_(std::move(logger)), clock_(clock) {}

RuleHitCounter::~RuleHitCounter() {
  // Destruction without Stop writes nothing more: the store may be gone.
  finalFlush_.store(false);
  Stop();
}

RuleHitCounter::Counts& RuleHitCounter::entry(const std::string& ruleID) {
  {
    std::shared_lock lock(mu_);
    if (auto it = counters_.find(ruleID); it != counters_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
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
  if (flushTask_.joinable()) return;
  flushTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(stop, kFlushInterval, [this] { flush(); });
    if (finalFlush_.load()) flush();  // the counts of the last, partial minute
  });
  downsampleTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(std::move(stop), kDownsampleInterval, [this] { downsample(); });
  });
  logger_.Info("Rule hit counter started");
}

void RuleHitCounter::Stop() {
  for (auto* t : {&flushTask_, &downsampleTask_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

void RuleHitCounter::flush() {
  std::vector<std::pair<std::string, Counts*>> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(counters_.size());
    for (const auto& [id, c] : counters_) entries.emplace_back(id, c.get());
  }
  const base::Time rowTime = storage::WindowStart(clock_.Now(), 1min);
  std::vector<storage::RuleHitRecord> records;
  for (const auto& [id, c] : entries) {
    const int64_t matches = c->matches.exchange(0, std::memory_order_relaxed);
    const uint64_t packets = c->packets.exchange(0, std::memory_order_relaxed);
    const uint64_t octets = c->octets.exchange(0, std::memory_order_relaxed);
    if (matches == 0) continue;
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
  // A failed step is tried again at the next hour.
  try {
    store_.Downsample(storage::kResolution1m, storage::kResolution5m, 5min, 24h);
  } catch (const std::exception& e) {
    logger_.Debug("Rule hit roll-up failed", {logging::String("resolution", storage::kResolution1m), logging::Err(e)});
  }
  try {
    store_.Downsample(storage::kResolution5m, storage::kResolution1h, 1h, 7 * 24h);
  } catch (const std::exception& e) {
    logger_.Debug("Rule hit roll-up failed", {logging::String("resolution", storage::kResolution5m), logging::Err(e)});
  }
  try {
    store_.Cleanup();
  } catch (const std::exception& e) {
    logger_.Debug("Rule hit cleanup failed", {logging::Err(e)});
  }
}

}  // namespace torvane::detection
