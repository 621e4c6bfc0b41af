#include "recorders/ip_history_recorder.h"

#include <algorithm>
#include <vector>

#include "detection/engine.h"
#include "netutil/cidr.h"
#include "netutil/classify.h"
#include "recorders/rollup.h"
#include "storage/downsample.h"
#include "storage/interfaces.h"

namespace torvane::recorders {

using namespace std::chrono_literals;

base::Duration RetentionHours(int64_t hours) {
  return std::chrono::hours(std::clamp<int64_t>(hours, 0, kMaxRetentionHours));
}

base::Duration RetentionDays(int64_t days) {
  return std::chrono::hours(24 * std::clamp<int64_t>(days, 0, kMaxRetentionDays));
}

namespace {

// The class with the largest share of the address's ports; empty without
// a port distribution.
std::string dominantClass(const ipfix::IPStats& s) {
  std::string best;
  double bestShare = 0;
  for (const auto& [cls, share] : netutil::ClassifyDistribution(s.PortDist)) {
    if (share > bestShare) {
      best = cls;
      bestShare = share;
    }
  }
  return best;
}

uint64_t totalOctets(const ipfix::IPStats& s) {
  const uint64_t sum = s.InboundOctets + s.OutboundOctets;
  return sum < s.InboundOctets ? UINT64_MAX : sum;
}

void addCounters(storage::IPTrafficRecord& r, const ipfix::IPStats& s) {
  r.InPackets += s.InboundPackets;
  r.InOctets += s.InboundOctets;
  r.OutPackets += s.OutboundPackets;
  r.OutOctets += s.OutboundOctets;
  r.InFlows += s.InboundFlows;
  r.OutFlows += s.OutboundFlows;
}

}  // namespace

IPHistoryRecorder::IPHistoryRecorder(storage::IPTrafficHistoryStore& store, storage::IPLabelStorer* labels,
                                     const ipfix::FlowTracker& tracker, const detection::Engine* engine,
                                     storage::ProtectedStorer* protectedStore, logging::Logger logger,
                                     IPHistorySettings settings, base::Clock& clock)
    : store_(store),
      labels_(labels),
      tracker_(tracker),
      engine_(engine),
      protected_(protectedStore),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      clock_(clock),
      accumStart_(clock.SteadyNow()),
      tasks_(logger_) {}

IPHistoryRecorder::~IPHistoryRecorder() { Stop(); }

void IPHistoryRecorder::Start() {
  if (!tasks_.Start({kRecordInterval, [this] { record(); }, "IP history cycle failed"},
                    {kRollUpInterval, [this] { rollUp(); }, "IP history roll-up failed"})) {
    return;
  }
  logger_.Info("IP history recorder started", {logging::Int("top_n", settings_().TopNPerMinute)});
}

void IPHistoryRecorder::Stop() { tasks_.Stop(); }

std::unordered_set<std::string> IPHistoryRecorder::alwaysRecorded(
    const std::unordered_map<std::string, ipfix::IPStats>& stats) {
  std::vector<netutil::Prefix> prefixes;
  // A list that cannot be read adds nothing this minute.
  if (protected_) {
    try {
      for (const auto& p : protected_->List()) {
        if (auto parsed = netutil::Prefix::Parse(p.Prefix)) prefixes.push_back(*parsed);
      }
    } catch (const std::exception& e) {
      logger_.Debug("Protected prefixes unavailable for IP history", {logging::Err(e)});
    }
  }
  if (labels_) {
    try {
      for (const auto& l : labels_->List()) {
        if (auto parsed = netutil::Prefix::Parse(l.IPPrefix)) prefixes.push_back(*parsed);
      }
    } catch (const std::exception& e) {
      logger_.Debug("IP labels unavailable for IP history", {logging::Err(e)});
    }
  }

  std::unordered_set<std::string> out;
  if (!prefixes.empty()) {
    for (const auto& [ip, s] : stats) {
      auto addr = netutil::Addr::Parse(ip);
      if (!addr) continue;
      for (const auto& p : prefixes) {
        if (p.Contains(*addr)) {
          out.insert(ip);
          break;
        }
      }
    }
  }
  if (engine_) {
    for (const auto& a : engine_->ActiveAttacks()) out.insert(a.TargetIP);
  }
  return out;
}

void IPHistoryRecorder::record() {
  const auto stats = tracker_.GetAllIPStats();
  if (stats.empty()) return;  // no rows, no accumulation, no five-minute check

  const config::IPHistoryConfig cfg = settings_();
  const base::Time rowTime = storage::WindowStart(clock_.Now(), 1min);
  const size_t topN = static_cast<size_t>(cfg.TopNPerMinute < 1 ? kDefaultTopN : cfg.TopNPerMinute);

  std::unordered_set<std::string> recorded = alwaysRecorded(stats);
  std::vector<const std::pair<const std::string, ipfix::IPStats>*> ranked;
  ranked.reserve(stats.size());
  for (const auto& e : stats) ranked.push_back(&e);
  const auto busier = [](const auto* a, const auto* b) { return totalOctets(a->second) > totalOctets(b->second); };
  if (ranked.size() > topN) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(topN), ranked.end(), busier);
    ranked.resize(topN);
  }
  for (const auto* e : ranked) recorded.insert(e->first);

  std::vector<storage::IPTrafficRecord> rows;
  rows.reserve(recorded.size());
  for (const auto& [ip, s] : stats) {
    if (recorded.contains(ip)) {
      storage::IPTrafficRecord r;
      r.IP = ip;
      r.IPSort = netutil::NormalizeIP(ip);
      r.Timestamp = rowTime;
      r.Resolution = storage::kResolution1m;
      addCounters(r, s);
      r.TrafficClass = dominantClass(s);
      rows.push_back(std::move(r));
      continue;
    }
    if (s.InboundOctets == 0 && s.OutboundOctets == 0) continue;
    auto [it, fresh] = accum_.try_emplace(ip);
    if (fresh) {
      it->second.IP = ip;
      it->second.IPSort = netutil::NormalizeIP(ip);
    }
    addCounters(it->second, s);
  }
  if (!rows.empty()) {
    try {
      store_.SaveBatch(rows);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to save IP traffic history (1m)",
                   {logging::Err(e), logging::Int("count", static_cast<int64_t>(rows.size()))});
    }
  }

  if (clock_.SteadyNow() - accumStart_ >= kAccumulation) writeAccumulation(rowTime);
}

void IPHistoryRecorder::writeAccumulation(base::Time rowTime) {
  const base::Time stamp = storage::WindowStart(rowTime, 5min);
  std::vector<storage::IPTrafficRecord> rows;
  rows.reserve(accum_.size());
  for (auto& [ip, r] : accum_) {
    r.Timestamp = stamp;
    r.Resolution = storage::kResolution5m;
    rows.push_back(std::move(r));
  }
  if (!rows.empty()) {
    try {
      store_.SaveBatch(rows);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to save IP traffic history (5m)",
                   {logging::Err(e), logging::Int("count", static_cast<int64_t>(rows.size()))});
    }
  }
  accum_.clear();
  accumStart_ = clock_.SteadyNow();
}

void IPHistoryRecorder::rollUp() {
  const config::IPHistoryConfig cfg = settings_();
  // The standard resolutions and windows, with the ages the settings give.
  const auto aged = [](RollUpStep step, base::Duration age) {
    step.age = age;
    return step;
  };
  const RollUpStep steps[] = {
      aged(kMinutesToFiveMinutes, RetentionHours(cfg.Retention1m)),
      aged(kFiveMinutesToHours, RetentionDays(cfg.Retention5m)),
      aged(kHoursToDays, RetentionDays(cfg.Retention1h)),
  };
  const auto clampInt = [](int64_t v, int64_t max) { return static_cast<int>(std::clamp<int64_t>(v, 0, max)); };
  RollUp({"IP history", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [&] {
            store_.Cleanup(clampInt(cfg.Retention1m, kMaxRetentionHours), clampInt(cfg.Retention5m, kMaxRetentionDays),
                           clampInt(cfg.Retention1h, kMaxRetentionDays), clampInt(cfg.Retention1d, kMaxRetentionDays));
          }},
         steps, logger_);
}

}  // namespace torvane::recorders
