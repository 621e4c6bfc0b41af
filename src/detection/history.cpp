/*
 * Keeps a history of traffic totals on two background tasks. One periodically turns the flow
 * tracker's totals and the engine's active attack count into a one-minute record; the other
 * condenses stored records into coarser resolutions and then cleans up the store. The tasks share
 * no state of their own and meet only in the store. Failures are logged and the tasks carry on.
 */
#include "detection/history.h"

#include "base/periodic.h"
#include "detection/engine.h"
#include "ipfix/tracker.h"
#include "storage/downsample.h"
#include "storage/traffic_history.h"

namespace torvane::detection {

using namespace std::chrono_literals;

TrafficHistoryRecorder::TrafficHistoryRecorder(storage::TrafficHistoryStore& store, const ipfix::FlowTracker& tracker,
                                               const Engine* engine, logging::Logger logger, base::Clock& clock)
    : store_(store), tracker_(tracker), engine_(engine), logger_(std::move(logger)), clock_(clock) {}

// Joins both tasks before the members they use are destroyed.
TrafficHistoryRecorder::~TrafficHistoryRecorder() { Stop(); }

void TrafficHistoryRecorder::Start() {
  // A second call while running does nothing; after Stop has joined the tasks, Start works again.
  if (recordTask_.joinable()) return;
  recordTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(std::move(stop), kRecordInterval, [this] {
      // Catches what record() lets through, such as a throwing snapshot; an exception leaving the
      // thread's function would terminate the process.
      try {
        record();
      } catch (const std::exception& e) {
        logger_.Warn("Failed to save traffic history", {logging::Err(e)});
      }
    });
  });
  rollUpTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(std::move(stop), kRollUpInterval, [this] { rollUp(); });
  });
  logger_.Info("Traffic history recorder started");
}

void TrafficHistoryRecorder::Stop() {
  for (auto* t : {&recordTask_, &rollUpTask_}) {
    if (!t->joinable()) continue;
    // Each task is asked to stop and joined before the next is asked, so Stop waits for a step in
    // progress.
    t->request_stop();
    t->join();
  }
}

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
  // A record that fails to save is dropped, as the next run takes a new snapshot.
  try {
    store_.Save(r);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to save traffic history", {logging::Err(e)});
  }
}

void TrafficHistoryRecorder::rollUp() {
  // A failed step is tried again at the next period.
  try {
    // The finer step runs first, so its five-minute output is stored before the hourly step reads
    // that resolution. Separate try blocks let later steps run when an earlier one throws.
    store_.Downsample(storage::kResolution1m, storage::kResolution5m, 5min, 24h);
  } catch (const std::exception& e) {
    logger_.Debug("Traffic history roll-up failed", {logging::String("resolution", storage::kResolution1m), logging::Err(e)});
  }
  try {
    store_.Downsample(storage::kResolution5m, storage::kResolution1h, 1h, 7 * 24h);
  } catch (const std::exception& e) {
    logger_.Debug("Traffic history roll-up failed", {logging::String("resolution", storage::kResolution5m), logging::Err(e)});
  }
  try {
    store_.Cleanup();
  } catch (const std::exception& e) {
    logger_.Debug("Traffic history cleanup failed", {logging::Err(e)});
  }
}

}  // namespace torvane::detection
