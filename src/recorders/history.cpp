/*
 * Saves the whole edge's totals, one row for each ended minute, and ages the stored rows. The
 * minutes come from minutes_, which is built without per-address volumes, so just the totals are
 * summed. Start schedules record and rollUp; record empties minutes_ of what has ended, and rollUp
 * touches the store alone.
 */
#include "recorders/history.h"

#include "detection/engine.h"
#include "ipfix/tracker.h"
#include "recorders/rollup.h"
#include "storage/traffic_history.h"

namespace torvane::recorders {

TrafficHistoryRecorder::TrafficHistoryRecorder(storage::TrafficHistoryStore& store, ipfix::FlowTracker& tracker,
                                               const detection::Engine* engine, logging::Logger logger,
                                               base::Clock& clock)
    : store_(store),
      minutes_(tracker, std::chrono::minutes(1), /*perAddress=*/false),
      engine_(engine),
      logger_(std::move(logger)),
      clock_(clock),
      tasks_(logger_) {}

// The task lambdas use the members through this, so the tasks end first.
TrafficHistoryRecorder::~TrafficHistoryRecorder() { Stop(); }

void TrafficHistoryRecorder::Start() {
  if (!tasks_.Start({kRecordInterval, [this] { record(); }, "Failed to save traffic history"},
                    {kRollUpInterval, [this] { rollUp(); }, "Traffic history roll-up failed"})) {
    return;
  }
  logger_.Info("Traffic history recorder started");
}

void TrafficHistoryRecorder::Stop() { tasks_.Stop(); }

void TrafficHistoryRecorder::record() {
  const auto ended = minutes_.TakeEnded(clock_.Now());
  // With no minute to write, the engine is not asked for its count.
  if (ended.empty()) return;
  // Read once for the whole batch: if three minutes ended since the last cycle, all three rows
  // carry the count of this moment.
  const int64_t attacks = engine_ ? engine_->ActiveAttackCount() : 0;
  for (const PeriodVolume& m : ended) {
    storage::TrafficHistoryRecord r;
    r.Timestamp = m.Start;
    r.Resolution = storage::kResolution1m;
    r.InPackets = m.Total.InboundPackets;
    r.InOctets = m.Total.InboundOctets;
    r.OutPackets = m.Total.OutboundPackets;
    r.OutOctets = m.Total.OutboundOctets;
    r.Flows = m.Total.TotalFlows;
    r.ActiveAttacks = attacks;
    // A failed row is logged and skipped, and the later minutes are still saved; TakeEnded will
    // not return it again.
    try {
      store_.Save(r);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to save traffic history", {logging::Err(e)});
    }
  }
}

void TrafficHistoryRecorder::rollUp() {
  static constexpr RollUpStep kSteps[] = {kMinutesToFiveMinutes, kFiveMinutesToHours};
  RollUp({"Traffic history", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [this] { store_.Cleanup(); }},
         kSteps, logger_);
}

}  // namespace torvane::recorders
