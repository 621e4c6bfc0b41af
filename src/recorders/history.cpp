#include "recorders/history.h"

#include "detection/engine.h"
#include "ipfix/tracker.h"
#include "recorders/rollup.h"
#include "storage/traffic_history.h"

namespace torvane::recorders {

TrafficHistoryRecorder::TrafficHistoryRecorder(storage::TrafficHistoryStore& store, const ipfix::FlowTracker& tracker,
                                               const detection::Engine* engine, logging::Logger logger,
                                               base::Clock& clock)
    : store_(store), tracker_(tracker), engine_(engine), logger_(std::move(logger)), clock_(clock), tasks_(logger_) {}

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
  const ipfix::TopFlowsSnapshot snap = tracker_.GetSnapshot(0);
  storage::TrafficHistoryRecord r;
  r.Timestamp = clock_.Now();
  r.Resolution = storage::kResolution1m;
  r.InPackets = snap.Total.InboundPackets;
  r.InOctets = snap.Total.InboundOctets;
  r.OutPackets = snap.Total.OutboundPackets;
  r.OutOctets = snap.Total.OutboundOctets;
  r.Flows = snap.Total.TotalFlows;
  r.ActiveAttacks = engine_ ? engine_->ActiveAttackCount() : 0;
  try {
    store_.Save(r);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to save traffic history", {logging::Err(e)});
  }
}

void TrafficHistoryRecorder::rollUp() {
  static constexpr RollUpStep kSteps[] = {kMinutesToFiveMinutes, kFiveMinutesToHours};
  RollUp({"Traffic history", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [this] { store_.Cleanup(); }},
         kSteps, logger_);
}

}  // namespace torvane::recorders
