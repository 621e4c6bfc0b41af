#include "detection/auto_profiler.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/periodic.h"
#include "detection/service_profiles.h"
#include "detection/traffic_classifier.h"
#include "storage/service_profiles_db.h"
#include "storage/traffic_observations_db.h"

namespace torvane::detection {

namespace {

constexpr int64_t kMaxTTLDays = 36500;

bool isManual(const models::ServiceProfile& p) { return p.Source.empty() || p.Source == "manual"; }

}  // namespace

base::Duration ProfileTTLFromDays(int64_t days) {
  return std::chrono::hours(24 * std::clamp<int64_t>(days, 0, kMaxTTLDays));
}

void applyServiceDefaults(models::ServiceProfile& profile) {
  const auto table = models::BuiltInServiceDefaults();
  auto it = table.find(profile.ServiceType);
  if (it == table.end()) return;
  profile.BaselineAlpha = it->second.BaselineAlpha;
  profile.MinBaselineSamples = it->second.MinBaselineSamples;
  profile.PacketRateZ = it->second.PacketRateZ;
  profile.MinPacketRate = it->second.MinPacketRate;
}

AutoProfiler::AutoProfiler(const TrafficClassifier& classifier, storage::ServiceProfileStorer& profiles,
                           storage::TrafficObservationStorer* observations, logging::Logger logger,
                           base::Duration profileTTL, base::Clock& clock)
    : classifier_(classifier),
      profiles_(profiles),
      observations_(observations),
      logger_(std::move(logger)),
      ttl_(profileTTL),
      clock_(clock) {}

AutoProfiler::~AutoProfiler() { Stop(); }

void AutoProfiler::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    // One idle interval first, then a cycle every interval: the first runs
    // two intervals after the start.
    base::SleepFor(stop, kInterval);
    base::RunEvery(std::move(stop), kInterval, [this] {
      try {
        runCycle();
      } catch (const std::exception& e) {
        logger_.Warn("Auto-profiler cycle failed", {logging::Err(e)});
      }
    });
  });
  logger_.Info("Auto-profiler started", {logging::String("interval", base::FormatDuration(kInterval)),
                                         logging::String("profile_ttl", base::FormatDuration(ttl_))});
}

void AutoProfiler::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

AutoProfilerCycle AutoProfiler::runCycle() {
  AutoProfilerCycle c;
  const auto verdicts = classifier_.ClassifyAll();
  if (verdicts.empty()) return c;
  c.Classified = static_cast<int64_t>(verdicts.size());
  const base::Time now = clock_.Now();

  // The profile that governs each address, so a manual prefix profile
  // keeps its addresses from automatic ones.
  std::optional<ProfileIndex> governing;
  try {
    governing.emplace(profiles_.List());
  } catch (const std::exception& e) {
    logger_.Debug("Auto-profiler cannot list profiles", {logging::Err(e)});
  }

  for (const auto& v : verdicts) {
    if (observations_) recordObservation(v, now);
    if (governing) profileAddress(v, *governing, now, c);  // no lookup: leave the address alone
  }

  sweepExpired(c);
  if (c.Created > 0 || c.Updated > 0 || c.Expired > 0) {
    logger_.Info("Auto-profiler cycle complete",
                 {logging::Int("classified", c.Classified), logging::Int("created", c.Created),
                  logging::Int("updated", c.Updated), logging::Int("skipped_manual", c.SkippedManual),
                  logging::Int("expired_cleaned", c.Expired)});
  }
  return c;
}

void AutoProfiler::recordObservation(const Classification& v, base::Time now) {
  models::TrafficObservation obs;
  obs.IP = v.IP;
  obs.ObservedAt = now;
  obs.SignatureName = v.SignatureName;
  obs.ServiceType = v.ServiceType;
  obs.Confidence = v.Confidence;
  obs.Source = v.Source;
  if (auto fp = classifier_.GetFingerprint(v.IP)) obs.PortSummary = PortSummaryJSON(*fp);
  try {
    observations_->Save(obs);
  } catch (const std::exception& e) {
    logger_.Debug("Failed to save traffic observation", {logging::String("ip", v.IP), logging::Err(e)});
  }
}

// Creates or refreshes the automatic profile of a classified address; an
// address a manual profile governs (its own or a prefix's) is left alone.
void AutoProfiler::profileAddress(const Classification& v, const ProfileIndex& governing, base::Time now,
                                  AutoProfilerCycle& c) {
  std::optional<models::ServiceProfile> existing;
  try {
    existing = profiles_.GetByIP(v.IP);
  } catch (const std::exception& e) {
    logger_.Debug("Auto-profiler lookup failed", {logging::String("ip", v.IP), logging::Err(e)});
    return;
  }
  if (const auto* g = governing.Find(v.IP); (g && isManual(*g)) || (existing && isManual(*existing))) {
    ++c.SkippedManual;
    return;
  }

  const bool create = !existing;
  models::ServiceProfile p = existing.value_or(models::ServiceProfile{});
  if (create) {
    p.ID = base::NewUUID();
    p.IP = v.IP;
    p.CreatedAt = now;
  }
  p.ServiceType = v.ServiceType;
  p.SignatureName = v.SignatureName;
  p.Source = v.Source;
  p.Description = "Auto-classified: " + v.SignatureName;
  p.ExpiresAt = now + ttl_;
  p.UpdatedAt = now;
  applyServiceDefaults(p);
  try {
    profiles_.Save(p);
  } catch (const std::exception& e) {
    logger_.Debug(create ? "Failed to create auto-profile" : "Failed to update auto-profile",
                  {logging::String("ip", v.IP), logging::Err(e)});
    return;
  }
  ++(create ? c.Created : c.Updated);
}

void AutoProfiler::sweepExpired(AutoProfilerCycle& c) {
  if (auto* db = dynamic_cast<storage::ServiceProfileDBStore*>(&profiles_)) {
    try {
      c.Expired = db->DeleteExpired();
    } catch (const std::exception& e) {
      logger_.Debug("Auto-profile expiry sweep failed", {logging::Err(e)});
    }
  }
  if (observations_) {
    try {
      observations_->Cleanup(kObservationAge);
    } catch (const std::exception& e) {
      logger_.Debug("Traffic observation cleanup failed", {logging::Err(e)});
    }
  }
}

}  // namespace torvane::detection
