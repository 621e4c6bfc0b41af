/*
 * Splits the addresses of each ended minute into two groups: those that get a row for the minute
 * itself, and the rest, whose traffic is summed in accum_ into a row for five minutes. record
 * drives this: it takes the ended minutes from minutes_, passes each to recordMinute, and calls
 * writeAccumulation when the five minutes change or have ended. recordMinute asks alwaysRecorded
 * which addresses to keep whatever their volume. accum_ and accumPeriod_ belong together, so the
 * old sum must be written before accumPeriod_ moves on. rollUp runs on its own schedule and does
 * not touch the accumulation.
 */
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
  // The clamp comes before the conversion, so a huge setting cannot overflow the duration; a
  // negative one becomes 0.
  return std::chrono::hours(std::clamp<int64_t>(hours, 0, kMaxRetentionHours));
}

base::Duration RetentionDays(int64_t days) {
  // Clamped before multiplying by 24, which keeps the product at 876,000 hours or less.
  return std::chrono::hours(24 * std::clamp<int64_t>(days, 0, kMaxRetentionDays));
}

namespace {

// The class with the largest share of the address's ports; empty without
// a port distribution.
std::string dominantClass(const ipfix::IPStats& s) {
  std::string best;
  double bestShare = 0;
  for (const auto& [cls, share] : netutil::ClassifyDistribution(s.PortDist)) {
    // Strictly greater, starting from 0: a class with no share is not chosen, and in a tie the
    // first one met stays.
    if (share > bestShare) {
      best = cls;
      bestShare = share;
    }
  }
  return best;
}

uint64_t totalOctets(const ipfix::IPStats& s) {
  const uint64_t sum = s.InboundOctets + s.OutboundOctets;
  // An unsigned sum that wrapped is smaller than either operand. Without this check the very
  // busiest address could rank as an idle one.
  return sum < s.InboundOctets ? UINT64_MAX : sum;
}

// Adds instead of assigning, so the same helper fills a new minute row and sums further minutes
// into an accumulated one.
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
                                     ipfix::FlowTracker& tracker, const detection::Engine* engine,
                                     storage::ProtectedStorer* protectedStore, logging::Logger logger,
                                     IPHistorySettings settings, base::Clock& clock)
    : store_(store),
      labels_(labels),
      tracker_(tracker),
      minutes_(tracker, 1min, /*perAddress=*/true),
      engine_(engine),
      protected_(protectedStore),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      clock_(clock),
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
        // An entry that does not parse as a prefix is skipped, and the others still count.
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
  // Without prefixes the scan over every address is spared.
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
    // Targets go in even when they are not in stats. recordMinute walks stats, so a target without
    // traffic in the minute still gets no row.
    for (const auto& a : engine_->ActiveAttacks()) out.insert(a.TargetIP);
  }
  return out;
}

void IPHistoryRecorder::record() {
  // One reading of the clock serves both the taking of minutes and the final check of the
  // accumulation, so the two agree on what has ended.
  const base::Time now = clock_.Now();
  const auto minutes = minutes_.TakeEnded(now);
  bool read = false;
  config::IPHistoryConfig cfg;
  for (const PeriodVolume& m : minutes) {
    if (m.Addresses.empty()) continue;  // no rows, no accumulation
    // Settings are read at most once a cycle, and only if a minute has addresses; all minutes of
    // the cycle then follow the same settings.
    if (!read) {
      cfg = settings_();
      read = true;
    }
    const base::Time five = storage::WindowStart(m.Start, kAccumulation);
    // Several minutes may be taken at once. With 10:04 and 10:05 together, 10:04 adds to the sum
    // of 10:00; 10:05 starts a new five minutes, so that sum is written before its addresses come
    // in.
    if (!accum_.empty() && accumPeriod_ != five) writeAccumulation();
    accumPeriod_ = five;
    recordMinute(m, cfg);
  }
  // Five minutes that ended are written without waiting for more traffic.
  if (!accum_.empty() && accumPeriod_ + kAccumulation <= now) writeAccumulation();
}

void IPHistoryRecorder::recordMinute(const PeriodVolume& minute, const config::IPHistoryConfig& cfg) {
  // The volumes are keyed by numeric address, while prefixes, attack targets and the tracker's
  // table are matched by text, so the minute is rebuilt under text keys. Its entries carry no port
  // distribution.
  std::unordered_map<std::string, ipfix::IPStats> stats;
  stats.reserve(minute.Addresses.size());
  for (const auto& [addr, v] : minute.Addresses) {
    ipfix::IPStats s;
    s.IP = ipfix::IPv4String(addr);
    s.InboundPackets = v.InPackets;
    s.InboundOctets = v.InOctets;
    s.OutboundPackets = v.OutPackets;
    s.OutboundOctets = v.OutOctets;
    s.InboundFlows = v.InFlows;
    s.OutboundFlows = v.OutFlows;
    std::string key = s.IP;
    stats.emplace(std::move(key), std::move(s));
  }
  // A setting below 1 means the default, not "no busiest addresses".
  const size_t topN = static_cast<size_t>(cfg.TopNPerMinute < 1 ? kDefaultTopN : cfg.TopNPerMinute);

  std::unordered_set<std::string> recorded = alwaysRecorded(stats);
  // Pointers into stats avoid copying the entries; they hold because stats is not changed after
  // this.
  std::vector<const std::pair<const std::string, ipfix::IPStats>*> ranked;
  ranked.reserve(stats.size());
  for (const auto& e : stats) ranked.push_back(&e);
  const auto busier = [](const auto* a, const auto* b) { return totalOctets(a->second) > totalOctets(b->second); };
  if (ranked.size() > topN) {
    // Moves the topN busiest to the front, in no particular order, without a full sort. With 250
    // addresses and a topN of 100, positions 0 to 99 are kept; which of several equal addresses at
    // the cut stays is not defined.
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(topN), ranked.end(), busier);
    ranked.resize(topN);
  }
  // recorded is a set, so an address that is both busy and protected still gets one row.
  for (const auto* e : ranked) recorded.insert(e->first);

  // A class is not a volume: the ports of the tracker's last full window
  // tell it well enough.
  const auto ports = tracker_.GetAllIPStats();
  std::vector<storage::IPTrafficRecord> rows;
  rows.reserve(recorded.size());
  for (const auto& [ip, s] : stats) {
    if (recorded.contains(ip)) {
      storage::IPTrafficRecord r;
      r.IP = ip;
      r.IPSort = netutil::NormalizeIP(ip);
      r.Timestamp = minute.Start;
      r.Resolution = storage::kResolution1m;
      addCounters(r, s);
      // An address that is missing from the tracker's last window keeps an empty class.
      if (auto it = ports.find(ip); it != ports.end()) r.TrafficClass = dominantClass(it->second);
      rows.push_back(std::move(r));
      continue;
    }
    // This applies to the accumulation only: a recorded address gets its minute row even with zero
    // octets.
    if (s.InboundOctets == 0 && s.OutboundOctets == 0) continue;
    // An address can change groups from minute to minute. If it is among the busiest only at
    // 10:01, its accumulated row holds the other minutes of 10:00 to 10:05, so no minute is
    // counted in both.
    auto [it, fresh] = accum_.try_emplace(ip);
    if (fresh) {
      it->second.IP = ip;
      it->second.IPSort = netutil::NormalizeIP(ip);
    }
    addCounters(it->second, s);
  }
  if (!rows.empty()) {
    // A failed batch is logged and not retried, and the cycle goes on with the next minute.
    try {
      store_.SaveBatch(rows);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to save IP traffic history (1m)",
                   {logging::Err(e), logging::Int("count", static_cast<int64_t>(rows.size()))});
    }
  }
}

void IPHistoryRecorder::writeAccumulation() {
  std::vector<storage::IPTrafficRecord> rows;
  rows.reserve(accum_.size());
  for (auto& [ip, r] : accum_) {
    // Rows are stamped with the start of their five minutes, not with the time of writing.
    r.Timestamp = accumPeriod_;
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
  // Cleared after a failed save too: the records have been moved from, and anything left would
  // leak into the next five minutes.
  accum_.clear();
}

void IPHistoryRecorder::rollUp() {
  const config::IPHistoryConfig cfg = settings_();
  // The standard resolutions and windows, with the ages the settings give.
  const auto aged = [](RollUpStep step, base::Duration age) {
    step.age = age;
    return step;
  };
  // Each age is the retention of the finer resolution of its step, in hours for the minute rows
  // and in days for the others.
  const RollUpStep steps[] = {
      aged(kMinutesToFiveMinutes, RetentionHours(cfg.Retention1m)),
      aged(kFiveMinutesToHours, RetentionDays(cfg.Retention5m)),
      aged(kHoursToDays, RetentionDays(cfg.Retention1h)),
  };
  // Clamped while still 64 bits wide, because narrowing a huge setting to int first could turn it
  // into a small or negative one.
  const auto clampInt = [](int64_t v, int64_t max) { return static_cast<int>(std::clamp<int64_t>(v, 0, max)); };
  RollUp({"IP history", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [&] {
            // The first argument is in hours and the other three are in days, each with the limit
            // of its own unit.
            store_.Cleanup(clampInt(cfg.Retention1m, kMaxRetentionHours), clampInt(cfg.Retention5m, kMaxRetentionDays),
                           clampInt(cfg.Retention1h, kMaxRetentionDays), clampInt(cfg.Retention1d, kMaxRetentionDays));
          }},
         steps, logger_);
}

}  // namespace torvane::recorders
