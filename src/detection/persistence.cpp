#include "detection/persistence.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <vector>

#include "base/periodic.h"
#include "detection/temporal.h"

namespace torvane::detection {

namespace {

// Hours past this would overflow the clock arithmetic; it keeps any row.
constexpr int64_t kMaxAgeHoursLimit = 24LL * 365 * 100;

storage::BaselineRecord toRecord(const TrafficKey& key, const Baseline& b, base::Time at) {
  storage::BaselineRecord r;
  r.IP = key.IP;
  r.Direction = static_cast<int>(static_cast<uint8_t>(key.Direction));
  r.PacketRateMean = b.PacketRate.Mean;
  r.PacketRateVariance = b.PacketRate.Variance;
  r.PacketRateSamples = b.PacketRate.Samples;
  r.OctetRateMean = b.OctetRate.Mean;
  r.OctetRateVariance = b.OctetRate.Variance;
  r.OctetRateSamples = b.OctetRate.Samples;
  r.UniqueCountersMean = b.UniqueCounters.Mean;
  r.UniqueCountersVariance = b.UniqueCounters.Variance;
  r.UniqueCountersSamples = b.UniqueCounters.Samples;
  r.AvgPktSizeMean = b.AvgPacketSize.Mean;
  r.AvgPktSizeVariance = b.AvgPacketSize.Variance;
  r.AvgPktSizeSamples = b.AvgPacketSize.Samples;
  r.UpdatedAt = at;
  return r;
}

Baseline fromRecord(const storage::BaselineRecord& r) {
  Baseline b;
  b.PacketRate = {r.PacketRateMean, r.PacketRateVariance, r.PacketRateSamples};
  b.OctetRate = {r.OctetRateMean, r.OctetRateVariance, r.OctetRateSamples};
  b.UniqueCounters = {r.UniqueCountersMean, r.UniqueCountersVariance, r.UniqueCountersSamples};
  b.AvgPacketSize = {r.AvgPktSizeMean, r.AvgPktSizeVariance, r.AvgPktSizeSamples};
  b.UnderAttack = false;
  return b;
}

}  // namespace

BaselinePersistence::BaselinePersistence(BaselineTracker& tracker, storage::BaselineDBStore& store,
                                         logging::Logger logger, int64_t saveIntervalSec, int64_t maxAgeHours,
                                         base::Clock& clock)
    : tracker_(tracker),
      store_(store),
      logger_(std::move(logger)),
      saveInterval_(std::chrono::seconds(saveIntervalSec >= 1 ? std::min<int64_t>(saveIntervalSec, 365LL * 24 * 3600)
                                                              : kDefaultSaveIntervalSec)),
      maxAge_(std::chrono::hours(std::clamp<int64_t>(maxAgeHours, 0, kMaxAgeHoursLimit))),
      clock_(clock) {}

BaselinePersistence::~BaselinePersistence() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void BaselinePersistence::LoadBaselines() {
  const base::Time now = clock_.Now();
  try {
    const int64_t deleted = store_.DeleteOlderThan(now - maxAge_);
    if (deleted > 0) logger_.Info("Deleted stale baselines", {logging::Int("count", deleted)});
  } catch (const std::exception& e) {
    logger_.Error("Failed to delete stale baselines", {logging::Err(e)});
  }

  std::vector<storage::BaselineRecord> records;
  try {
    records = store_.LoadAll();
  } catch (const std::exception& e) {
    logger_.Error("Failed to load baselines from DB", {logging::Err(e)});
    return;
  }
  if (records.empty()) {
    logger_.Info("No persisted baselines found");
    return;
  }

  BaselineTable table;
  int64_t skipped = 0;
  for (const auto& r : records) {
    const TrafficKey key{r.IP, r.Direction == 1 ? ipfix::FlowDirection::Outbound : ipfix::FlowDirection::Inbound};
    Baseline b = fromRecord(r);
    const bool valid = (r.Direction == 0 || r.Direction == 1) && PackTrafficKey(key).has_value() &&
                       r.UpdatedAt <= now && ValidImportedBaseline(b);
    if (!valid || (table.size() >= BaselineTracker::kMaxEntries && !table.contains(key))) {
      ++skipped;
      continue;
    }
    table[key] = b;  // a later row of the same key wins
  }
  if (skipped > 0) logger_.Warn("Skipped invalid persisted baselines", {logging::Int("count", skipped)});
  const int64_t imported = tracker_.ImportBaselines(table);
  logger_.Info("Loaded persisted baselines",
               {logging::Int("loaded", static_cast<int64_t>(records.size())), logging::Int("imported", imported)});
}

void BaselinePersistence::Start() {
  if (task_.joinable()) return;
  logger_.Info("Baseline persistence started",
               {logging::Duration("save_interval", saveInterval_), logging::Duration("max_age", maxAge_)});
  task_ = std::jthread([this](std::stop_token st) { base::RunEvery(st, saveInterval_, [this] { save(); }); });
}

void BaselinePersistence::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  logger_.Info("Performing final baseline save...");
  save();
}

void BaselinePersistence::save() {
  const BaselineTable all = tracker_.ExportBaselines();
  if (all.empty()) return;
  const base::Time now = clock_.Now();
  std::vector<storage::BaselineRecord> records;
  records.reserve(all.size());
  for (const auto& [key, b] : all) records.push_back(toRecord(key, b, now));
  try {
    store_.SaveAll(records);
  } catch (const std::exception& e) {
    logger_.Error("Failed to save baselines",
                  {logging::Err(e), logging::Int("count", static_cast<int64_t>(records.size()))});
    return;
  }
  logger_.Debug("Baselines saved", {logging::Int("count", static_cast<int64_t>(records.size()))});
}

}  // namespace torvane::detection
