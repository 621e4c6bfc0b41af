// The console's shared copies of the flow tracker's figures and its one
// background task, the traffic sampler.
//
// One top-N snapshot of the tracker (top kSharedTopN of each list) serves the
// feeds and pages that show top lists. The sampler takes a new one on each
// tick (every kSamplePeriod), so with the sampler running no request scans
// the tracker's window, whatever the number of open dashboards; the lists
// are at most one tick old, the period at which the dashboard redraws them.
// Before the first tick (or without the sampler) a request takes one when
// there is none younger than kTopSnapshotMaxAge, one request at a time. The
// packets per destination port over every address are renewed with it. Each
// tick also adds one point to the dashboard's traffic chart.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"
#include "log/logger.h"

namespace torvane::ipfix {
class FlowTracker;
struct TopFlowsSnapshot;
}  // namespace torvane::ipfix

namespace torvane::web {

class TrafficView {
 public:
  static constexpr std::chrono::seconds kSamplePeriod{10};
  static constexpr size_t kHistoryPoints = 60;
  static constexpr int kSharedTopN = 25;
  static constexpr base::Duration kTopSnapshotMaxAge = std::chrono::seconds(15);

  struct Point {
    int64_t t = 0;  // Unix seconds
    double in = 0;  // Gbit/s
    double out = 0;
  };

  // tracker may be null: every figure is then absent or 0.
  TrafficView(logging::Logger logger, ipfix::FlowTracker* tracker, base::Clock& clock);
  ~TrafficView();
  TrafficView(const TrafficView&) = delete;
  TrafficView& operator=(const TrafficView&) = delete;

  // Starts and stops the sampler; Stop joins it. Both may be called more
  // than once.
  void Start() ABSL_LOCKS_EXCLUDED(samplerMu_);
  void Stop() ABSL_LOCKS_EXCLUDED(samplerMu_);
  // One tick of the sampler: a new snapshot and port sums, and one point.
  void Sample() ABSL_LOCKS_EXCLUDED(historyMu_);

  // Null without a flow tracker.
  std::shared_ptr<const ipfix::TopFlowsSnapshot> TopSnapshot() ABSL_LOCKS_EXCLUDED(snapshotMu_);
  // Null without a flow tracker; before the first tick the request sums
  // them itself.
  std::shared_ptr<const std::map<uint16_t, uint64_t>> PortTotals() ABSL_LOCKS_EXCLUDED(snapshotMu_);
  // Inbound and outbound Gbit/s of the snapshot's window (0 without one).
  std::pair<double, double> Rates() ABSL_LOCKS_EXCLUDED(snapshotMu_);
  // The chart's points, oldest first.
  std::vector<Point> History() ABSL_LOCKS_EXCLUDED(historyMu_);

 private:
  void refresh() ABSL_LOCKS_EXCLUDED(snapshotMu_);

  logging::Logger logger_;
  ipfix::FlowTracker* tracker_;
  base::Clock& clock_;

  base::Mutex historyMu_;
  std::vector<Point> history_ ABSL_GUARDED_BY(historyMu_);

  base::Mutex snapshotMu_;  // held while a snapshot is taken
  std::shared_ptr<const ipfix::TopFlowsSnapshot> snapshot_ ABSL_GUARDED_BY(snapshotMu_);
  base::SteadyTime snapshotAt_ ABSL_GUARDED_BY(snapshotMu_){};
  std::shared_ptr<const std::map<uint16_t, uint64_t>> ports_ ABSL_GUARDED_BY(snapshotMu_);

  // The sampler; last, so it is joined before the members it reads are
  // destroyed.
  base::Mutex samplerMu_;
  std::atomic<bool> samplerRunning_{false};
  std::jthread sampler_ ABSL_GUARDED_BY(samplerMu_);
};

}  // namespace torvane::web
