#include "web/traffic_view.h"

#include "base/periodic.h"
#include "ipfix/tracker.h"
#include "web/format.h"

namespace torvane::web {

TrafficView::TrafficView(logging::Logger logger, ipfix::FlowTracker* tracker, base::Clock& clock)
    : logger_(std::move(logger)), tracker_(tracker), clock_(clock) {
  history_.reserve(kHistoryPoints);
}

TrafficView::~TrafficView() { Stop(); }

// From the shared snapshot: the top bar of every page and the edge list
// read the totals of the copy the sampler renews, not the tracker itself.
std::pair<double, double> TrafficView::Rates() {
  auto snap = TopSnapshot();
  return snap ? ipfix::WindowGbps(*snap) : std::pair<double, double>{0, 0};
}

std::shared_ptr<const ipfix::TopFlowsSnapshot> TrafficView::TopSnapshot() {
  if (!tracker_) return nullptr;
  base::MutexLock lock(&snapshotMu_);
  base::SteadyTime now = clock_.SteadyNow();
  // With the sampler running a request never waits for the tracker: a tick
  // that is late (its own copy waits for busy shards) leaves the last copy.
  if (snapshot_ && (samplerRunning_ || now - snapshotAt_ < kTopSnapshotMaxAge)) return snapshot_;
  snapshot_ = std::make_shared<const ipfix::TopFlowsSnapshot>(tracker_->GetSnapshot(kSharedTopN));
  snapshotAt_ = now;
  return snapshot_;
}

void TrafficView::refresh() {
  if (!tracker_) return;
  // Taken outside the lock, so readers keep the previous copy meanwhile.
  auto fresh = std::make_shared<const ipfix::TopFlowsSnapshot>(tracker_->GetSnapshot(kSharedTopN));
  auto ports = std::make_shared<const std::map<uint16_t, uint64_t>>(tracker_->PortTotals());
  base::MutexLock lock(&snapshotMu_);
  snapshot_ = std::move(fresh);
  ports_ = std::move(ports);
  snapshotAt_ = clock_.SteadyNow();
}

std::shared_ptr<const std::map<uint16_t, uint64_t>> TrafficView::PortTotals() {
  if (!tracker_) return nullptr;
  {
    base::MutexLock lock(&snapshotMu_);
    if (ports_) return ports_;
  }
  auto ports = std::make_shared<const std::map<uint16_t, uint64_t>>(tracker_->PortTotals());
  base::MutexLock lock(&snapshotMu_);
  if (!ports_) ports_ = std::move(ports);
  return ports_;
}

std::vector<TrafficView::Point> TrafficView::History() {
  base::MutexLock lock(&historyMu_);
  return history_;
}

// ---- the sampler ------------------------------------------------------------------------

void TrafficView::Start() {
  base::MutexLock lock(&samplerMu_);
  if (sampler_.joinable()) return;
  samplerRunning_ = true;
  sampler_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(stop, kSamplePeriod, [this] {
      try {
        Sample();
      } catch (const std::exception& e) {
        logger_.Warn("Failed to sample dashboard traffic", {logging::Err(e)});
      }
    });
  });
}

void TrafficView::Stop() {
  std::jthread sampler;
  {
    base::MutexLock lock(&samplerMu_);
    sampler = std::move(sampler_);
    samplerRunning_ = false;
  }
  if (sampler.joinable()) {
    sampler.request_stop();
    sampler.join();
  }
}

void TrafficView::Sample() {
  refresh();
  auto [in, out] = Rates();
  Point p{base::UnixSeconds(clock_.Now()), in, out};
  base::MutexLock lock(&historyMu_);
  history_.push_back(p);
  if (history_.size() > kHistoryPoints) history_.erase(history_.begin(), history_.end() - kHistoryPoints);
}

}  // namespace torvane::web
