#include "mesh/correlator.h"

#include <mutex>

#include "base/encoding.h"
#include "mesh/node.h"

namespace torvane::mesh {

AttackCorrelator::AttackCorrelator(Node& node, storage::GlobalAttackStorer* store, logging::Logger logger,
                                   const base::Clock& clock)
    : store_(store), logger_(logger.Component("correlator")), clock_(clock) {
  node.RegisterHandler(MessageTypeAttackDetected, [this](const MeshMessage& m) { HandleAttackDetected(m); });
  node.RegisterHandler(MessageTypeAttackUpdated, [this](const MeshMessage& m) { HandleAttackUpdated(m); });
  node.RegisterHandler(MessageTypeAttackEnded, [this](const MeshMessage& m) { HandleAttackEnded(m); });
}

std::vector<models::GlobalAttack> AttackCorrelator::GetGlobalAttacks() const {
  base::ReaderMutexLock lk(&mu_);
  std::vector<models::GlobalAttack> out;
  out.reserve(attacks_.size());
  for (const auto& [_, g] : attacks_)
    if (g.Status == models::GlobalAttackStatusActive) out.push_back(g);
  return out;
}

namespace {

std::optional<AttackBroadcast> decode(const MeshMessage& msg) {
  auto b = AttackBroadcast::FromJson(msg.Payload);
  if (!b || b->TargetIP.empty()) return std::nullopt;
  if (b->SensorName.empty()) b->SensorName = msg.Origin;
  return b;
}

}  // namespace

models::GlobalAttack* AttackCorrelator::findOrCreate(const AttackBroadcast& b, bool& created) {
  created = false;
  if (auto it = byTarget_.find(b.TargetIP); it != byTarget_.end()) {
    if (auto g = attacks_.find(it->second); g != attacks_.end()) return &g->second;
    byTarget_.erase(it);
  }
  if (attacks_.size() >= kMaxGlobalAttacks) {
    logger_.Warn("Global attack table full - report dropped",
                 {logging::String("target", b.TargetIP), logging::String("sensor", b.SensorName)});
    return nullptr;
  }
  models::GlobalAttack g;
  g.ID = base::NewUUID();
  g.TargetIP = b.TargetIP;
  g.Direction = b.Direction;
  g.AttackType = b.AttackType;
  g.Status = models::GlobalAttackStatusActive;
  g.FirstDetected = b.DetectedAt;
  g.LastUpdated = clock_.Now();
  std::string id = g.ID;
  auto [it, _] = attacks_.emplace(id, std::move(g));
  byTarget_[b.TargetIP] = id;
  created = true;
  return &it->second;
}

bool AttackCorrelator::updateSensorReport(models::GlobalAttack& g, const AttackBroadcast& b) {
  auto now = clock_.Now();
  auto it = g.SensorReports.find(b.SensorName);
  if (it == g.SensorReports.end()) {
    if (g.SensorReports.size() >= kMaxSensorReports) {
      logger_.Warn("Sensor report table of a global attack full - report dropped",
                   {logging::String("global_id", g.ID), logging::String("sensor", b.SensorName)});
      return false;
    }
    models::SensorReport r;
    r.SensorName = b.SensorName;
    r.Region = b.SensorRegion;
    r.AttackID = b.AttackID;
    r.FirstSeen = now;
    it = g.SensorReports.emplace(b.SensorName, std::move(r)).first;
  }
  models::SensorReport& r = it->second;
  r.CurrentPPS = b.CurrentPPS;
  r.CurrentBPS = b.CurrentBPS;
  r.PeakPPS = std::max(r.PeakPPS, b.PeakPPS);
  r.PeakBPS = std::max(r.PeakBPS, b.PeakBPS);
  r.Sources = b.Sources;
  r.Confidence = b.Confidence;
  r.Mitigated = b.Mitigated;
  r.Status = b.Status;
  r.LastSeen = now;
  return true;
}

void AttackCorrelator::recalculateTotals(models::GlobalAttack& g) {
  uint64_t pps = 0, bps = 0;
  for (const auto& [_, r] : g.SensorReports) {
    if (r.Status == models::AttackStatusEnded) continue;
    pps += r.CurrentPPS;
    bps += r.CurrentBPS;
  }
  g.TotalPPS = pps;
  g.TotalBPS = bps;
  g.SensorCount = static_cast<int64_t>(g.SensorReports.size());
  g.PeakTotalPPS = std::max(g.PeakTotalPPS, pps);
  g.PeakTotalBPS = std::max(g.PeakTotalBPS, bps);
  g.LastUpdated = clock_.Now();
}

AttackCorrelator::Staged AttackCorrelator::stage(const models::GlobalAttack& g) { return {g, ++changes_}; }

void AttackCorrelator::save(const Staged& s) {
  if (!store_) return;
  base::MutexLock lk(&saveMu_);
  auto [it, fresh] = savedChange_.emplace(s.attack.ID, s.change);
  if (!fresh) {
    if (it->second > s.change) return;  // a later change is saved already
    it->second = s.change;
  }
  try {
    store_->SaveGlobalAttack(s.attack);
  } catch (const std::exception& e) {
    // The next change of this global attack writes it whole again.
    logger_.Debug("Failed to save global attack", {logging::String("global_id", s.attack.ID), logging::Err(e)});
  }
  // Bounded like the table itself: the marks of ended attacks go first.
  if (savedChange_.size() > 2 * kMaxGlobalAttacks && s.attack.Status != models::GlobalAttackStatusActive) {
    savedChange_.erase(s.attack.ID);
  }
}

void AttackCorrelator::HandleAttackDetected(const MeshMessage& msg) {
  auto b = decode(msg);
  if (!b) {
    logger_.Error("Failed to decode attack broadcast", {logging::Err("payload is not an attack broadcast")});
    return;
  }
  Staged staged;
  bool created = false;
  {
    base::MutexLock lk(&mu_);
    models::GlobalAttack* g = findOrCreate(*b, created);
    if (!g) return;
    updateSensorReport(*g, *b);
    recalculateTotals(*g);
    staged = stage(*g);
  }
  save(staged);
  const models::GlobalAttack& g = staged.attack;
  if (created)
    logger_.Info("New global attack detected",
                 {logging::String("global_id", g.ID), logging::String("target", b->TargetIP),
                  logging::String("sensor", b->SensorName), logging::String("type", g.AttackType)});
  else
    logger_.Info("Sensor joined global attack",
                 {logging::String("global_id", g.ID), logging::String("sensor", b->SensorName),
                  logging::String("target", b->TargetIP)});
}

void AttackCorrelator::HandleAttackUpdated(const MeshMessage& msg) {
  auto b = decode(msg);
  if (!b) return;
  // An update for a target we have no global attack for (its detection
  // broadcast was lost, or the controller restarted) starts one.
  Staged staged;
  bool created = false;
  {
    base::MutexLock lk(&mu_);
    models::GlobalAttack* g = findOrCreate(*b, created);
    if (!g) return;
    updateSensorReport(*g, *b);
    recalculateTotals(*g);
    staged = stage(*g);
  }
  save(staged);
  if (created)
    logger_.Info("New global attack detected",
                 {logging::String("global_id", staged.attack.ID), logging::String("target", b->TargetIP),
                  logging::String("sensor", b->SensorName), logging::String("type", staged.attack.AttackType)});
}

void AttackCorrelator::HandleAttackEnded(const MeshMessage& msg) {
  auto b = decode(msg);
  if (!b) return;
  Staged staged;
  {
    base::MutexLock lk(&mu_);
    auto t = byTarget_.find(b->TargetIP);
    if (t == byTarget_.end()) return;
    auto it = attacks_.find(t->second);
    if (it == attacks_.end()) {
      byTarget_.erase(t);
      return;
    }
    models::GlobalAttack& g = it->second;
    auto now = clock_.Now();
    if (auto r = g.SensorReports.find(b->SensorName); r != g.SensorReports.end()) {
      r->second.Status = models::AttackStatusEnded;
      r->second.CurrentPPS = 0;
      r->second.CurrentBPS = 0;
      r->second.LastSeen = now;
    }
    bool allEnded = !g.SensorReports.empty();
    for (const auto& [_, r] : g.SensorReports)
      if (r.Status != models::AttackStatusEnded) allEnded = false;
    if (allEnded) {
      g.Status = models::GlobalAttackStatusEnded;
      g.EndedAt = now;
      g.TotalPPS = 0;
      g.TotalBPS = 0;
      byTarget_.erase(t);
      logger_.Info("Global attack ended (all sensors clear)",
                   {logging::String("global_id", g.ID), logging::String("target", g.TargetIP)});
    }
    recalculateTotals(g);
    staged = stage(g);
    if (allEnded) attacks_.erase(it);
  }
  save(staged);
}

}  // namespace torvane::mesh
