#include "detection/service_profiles.h"

#include <algorithm>

#include "base/periodic.h"
#include "storage/service_profiles_db.h"

namespace torvane::detection {

ProfileIndex::ProfileIndex(std::vector<models::ServiceProfile> profiles) : profiles_(std::move(profiles)) {
  for (size_t i = 0; i < profiles_.size(); ++i) {
    exact_.try_emplace(profiles_[i].IP, i);
    if (profiles_[i].IP.find('/') == std::string::npos) continue;
    if (auto p = netutil::Prefix::Parse(profiles_[i].IP)) prefixes_.push_back(PrefixEntry{*p, i});
  }
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const PrefixEntry& a, const PrefixEntry& b) { return a.prefix.Length() > b.prefix.Length(); });
}

const models::ServiceProfile* ProfileIndex::Find(const std::string& ip) const {
  if (auto it = exact_.find(ip); it != exact_.end()) return &profiles_[it->second];
  if (prefixes_.empty()) return nullptr;
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) return nullptr;
  for (const auto& e : prefixes_) {
    if (e.prefix.Contains(*addr)) return &profiles_[e.index];
  }
  return nullptr;
}

ServiceProfileCache::ServiceProfileCache(storage::ServiceProfileStorer& store, DetectionSettings settings,
                                         logging::Logger logger)
    : store_(store),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      defaults_(models::BuiltInServiceDefaults()),
      index_(std::make_shared<const ProfileIndex>()) {
  refresh();
}

ServiceProfileCache::~ServiceProfileCache() { Stop(); }

void ServiceProfileCache::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread(
      [this](std::stop_token stop) { base::RunEvery(std::move(stop), kRefreshInterval, [this] { refresh(); }); });
}

void ServiceProfileCache::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void ServiceProfileCache::refresh() {
  std::vector<models::ServiceProfile> profiles;
  try {
    profiles = store_.List();
  } catch (const std::exception& e) {
    logger_.Warn("Failed to refresh service profiles", {logging::Err(e)});
    return;
  }
  index_.store(std::make_shared<const ProfileIndex>(std::move(profiles)));
}

ResolvedProfile ServiceProfileCache::GetProfileForIP(const std::string& ip) {
  const auto cfg = settings_();
  ResolvedProfile r;
  r.BaselineAlpha = cfg->BaselineAlpha;
  r.MinBaselineSamples = cfg->MinBaselineSamples;
  r.PacketRateZ = cfg->PacketRateZ;
  r.MinPacketRate = cfg->MinPacketRate;
  r.ServiceType = models::ServiceTypeGeneric;
  const auto index = index_.load();
  const models::ServiceProfile* p = index->Find(ip);
  if (p == nullptr) return r;
  r.ServiceType = p->ServiceType;
  if (auto d = defaults_.find(p->ServiceType); d != defaults_.end()) {
    r.BaselineAlpha = d->second.BaselineAlpha;
    r.MinBaselineSamples = d->second.MinBaselineSamples;
    r.PacketRateZ = d->second.PacketRateZ;
    r.MinPacketRate = d->second.MinPacketRate;
  }
  if (p->BaselineAlpha) r.BaselineAlpha = *p->BaselineAlpha;
  if (p->MinBaselineSamples) r.MinBaselineSamples = *p->MinBaselineSamples;
  if (p->PacketRateZ) r.PacketRateZ = *p->PacketRateZ;
  if (p->MinPacketRate) r.MinPacketRate = *p->MinPacketRate;
  return r;
}

}  // namespace torvane::detection
