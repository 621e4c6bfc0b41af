// The callbacks on the road of an attack: detection's three attack
// callbacks, automatic mitigation and the mitigation events (the flow
// handler is FlowPath, flow_path.h). Each looks its components up at every call; a missing
// one is skipped. None returns an error: failures are logged and the
// remaining steps run.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/json.h"
#include "detection/baseline.h"
#include "detection/engine.h"
#include "mitigation/engine.h"
#include "mitigation/scrubbing.h"
#include "models/protection.h"
#include "orchestrator/attack_event_queue.h"
#include "orchestrator/orchestrator.h"
#include "storage/attacks_db.h"
#include "storage/mitigations_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "webhook/manager.h"

namespace torvane::orchestrator {

std::string AutoMitigationRequestID(const std::string& attackID) { return "detection:" + attackID; }
std::string AutoMitigationID(const std::string& attackID) { return "auto:" + attackID; }

namespace {

// What the engine writes into CreatedBy for the requests autoMitigate makes.
bool createdByAttack(const models::MitigationAction& m, const std::string& attackID) {
  return m.CreatedBy == "redis:" + AutoMitigationRequestID(attackID) || m.CreatedBy == AutoMitigationID(attackID);
}

// Whether some attack, of this run or an earlier one, created it.
bool createdByAnAttack(const models::MitigationAction& m) {
  return m.CreatedBy.starts_with("redis:" + AutoMitigationRequestID("")) ||
         m.CreatedBy.starts_with(AutoMitigationID(""));
}

// The id of the attack that created it (createdByAnAttack).
std::string attackOf(const models::MitigationAction& m) {
  for (const std::string& prefix : {"redis:" + AutoMitigationRequestID(""), AutoMitigationID("")}) {
    if (m.CreatedBy.starts_with(prefix)) return m.CreatedBy.substr(prefix.size());
  }
  return m.CreatedBy;
}

std::string errorText(const std::exception& e) { return e.what(); }

// An automatic mitigation whose remaining life falls below this is given
// the full lifetime again while its attack goes on.
constexpr auto kExtendBelow = std::chrono::minutes(30);
constexpr auto kAutoLifetime = std::chrono::seconds(mitigation::kDefaultAutoExpireSec);
// A restored attack mitigation stays at least this long, for its flood's
// records to arrive.
constexpr auto kMinAdoptionGrace = std::chrono::minutes(2);
// Windows a flood needs to be detected again, beyond min_duration.
constexpr int64_t kAdoptionGraceWindows = 3;

}  // namespace

// Detection's callbacks queue a copy; the queue's task runs the handlers
// below (attack_event_queue.h).
void Orchestrator::wireAttackDetectedHandler() {
  detection_.detectionEngine->SetAttackDetectedHandler(
      [q = detection_.attackEventQueue.get()](models::Attack& a) { q->Push(AttackEventQueue::Kind::Detected, a); });
}
void Orchestrator::wireAttackUpdatedHandler() {
  detection_.detectionEngine->SetAttackUpdatedHandler(
      [q = detection_.attackEventQueue.get()](models::Attack& a) { q->Push(AttackEventQueue::Kind::Updated, a); });
}
void Orchestrator::wireAttackEndedHandler() {
  detection_.detectionEngine->SetAttackEndedHandler(
      [q = detection_.attackEventQueue.get()](models::Attack& a) { q->Push(AttackEventQueue::Kind::Ended, a); });
}

void Orchestrator::initAttackEvents() {
  AttackEventQueue::Handlers h;
  h.detected = [this](models::Attack& a) { onAttackDetected(a); };
  h.updated = [this](models::Attack& a) { onAttackUpdated(a); };
  h.ended = [this](models::Attack& a) { onAttackEnded(a); };
  h.writeBack = [engine = detection_.detectionEngine.get()](const models::Attack& a) { engine->SetMitigationID(a); };
  detection_.attackEventQueue = std::make_unique<AttackEventQueue>(std::move(h), logger_);
  detection_.attackEventQueue->Start();
}

std::optional<models::MitigationAction> Orchestrator::ownMitigation(const models::Attack& attack) const {
  if (!mitigation_.mitigator) return std::nullopt;
  for (auto& m : mitigation_.mitigator->GetActiveMitigations()) {
    if (m.TargetIP == attack.TargetIP) {
      if (createdByAttack(m, attack.ID)) return std::move(m);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Orchestrator::onAttackDetected(models::Attack& attack) {
  try {
    storage_.attackStore->Save(attack);
  } catch (const std::exception& e) {
    logger_.Error("Failed to save attack", {logging::String("error", errorText(e))});
  }
  if (store_->Current()->Detection.AutoMitigate && mitigation_.mitigator) autoMitigate(attack);
  if (mitigation_.webhookMgr) mitigation_.webhookMgr->Fire("attack_detected", attack.ToJson());
  if (auto peer = cluster_.peers.announcer.load()) peer->AttackDetected(attack);
  if (auto mesh = cluster_.mesh.announcer.load()) mesh->AttackDetected(attack);
}

std::optional<bool> Orchestrator::mitigableTarget(const models::Attack& attack) {
  const std::string& ip = attack.TargetIP;
  // A store that cannot answer is no "no": the decision waits for the
  // attack's next update rather than skipping the mitigation for good.
  // (A protected target is decided whatever the network lookup says.)
  std::optional<std::string> lookupError;
  std::string protectedError;
  const bool isProtected = storage_.protectedStore->IsProtected(ip, &protectedError);
  if (!protectedError.empty()) lookupError = protectedError;
  bool inOurNetwork = false;
  if (!isProtected) {
    try {
      inOurNetwork = storage_.networkPrefixStore->ContainsIP(ip);
    } catch (const std::exception& e) {
      lookupError = errorText(e);
    }
  }
  {
    base::MutexLock lock(&undecidedMu_);
    if (lookupError) {
      undecided_.insert(attack.ID);
    } else {
      undecided_.erase(attack.ID);
    }
  }
  if (lookupError) {
    logger_.Error("Auto-mitigation lookup failed - retrying at the next update",
                  {logging::String("ip", ip), logging::String("error", *lookupError)});
    return std::nullopt;
  }
  if (!inOurNetwork && !isProtected) {
    logger_.Warn("Attack on IP not in our network and not protected - skipping auto-mitigation",
                 {logging::String("ip", ip), logging::String("type", attack.AttackType)});
    return std::nullopt;
  }
  return isProtected;
}

bool Orchestrator::settledByExisting(models::Attack& attack, const models::MitigationAction& existing,
                                     const std::string& requestID) {
  const std::string& ip = attack.TargetIP;
  // This attack's own mitigation (an earlier try that the engine kept) is
  // the attack's as it is. A target that another party mitigates already
  // stays theirs: the attack then carries no mitigation of its own, and its
  // end removes nothing. A mitigation an earlier attack made (one restored
  // after a restart, whose attack can no longer end) is taken over: this
  // attack's end removes it.
  if (createdByAttack(existing, attack.ID)) return true;
  if (createdByAnAttack(existing)) {
    const std::string createdBy =
        existing.CreatedBy.starts_with(AutoMitigationID("")) ? AutoMitigationID(attack.ID) : "redis:" + requestID;
    const bool adopted =
        mitigation_.mitigator->AdoptMitigation(ip, existing.ID, attack.ID, createdBy, clock_.Now() + kAutoLifetime);
    // The held attack of the previous run ends where this one takes over.
    if (adopted) {
      if (const std::string held = takeHeldAttack(ip); !held.empty()) endCarriedAttack(held);
    }
    return adopted;
  }
  logger_.Debug("Target already mitigated - leaving the existing mitigation in place",
                {logging::String("ip", ip), logging::String("created_by", existing.CreatedBy)});
  return false;
}

void Orchestrator::autoMitigate(models::Attack& attack) {
  const std::string& ip = attack.TargetIP;
  if (attack.Direction != models::AttackDirectionInbound) {
    logger_.Error("OUTBOUND ATTACK DETECTED - compromised host suspected",
                  {logging::String("source_ip", ip), logging::String("type", attack.AttackType),
                   logging::Uint("pps", attack.CurrentPPS)});
    return;
  }

  const std::optional<bool> target = mitigableTarget(attack);
  if (!target) return;
  const bool isProtected = *target;
  const bool scrubbing = store_->Current()->Scrubbing.Enabled && mitigation_.scrubbingEngine != nullptr;
  // A protected target is scrubbed (its sources filtered when the scrub
  // announces nothing), or filtered where nothing scrubs; any other target
  // of the own network is null-routed.
  mitigation::OrderRequest order;
  order.Channel = "detection";
  order.TargetIP = ip;
  order.Mode = !isProtected ? models::MitigationTypeNullRoute
                            : (scrubbing ? std::string(mitigation::kModeScrub) : models::MitigationTypeFilter);
  order.SourceIPs = attack.TopSources;
  order.RequestID = AutoMitigationRequestID(attack.ID);
  order.Attack = &attack;
  const char* failure = isProtected ? "Auto-mitigation (filter) failed" : "Auto-mitigation (null-route) failed";
  mitigation::OrderOutcome out;
  try {
    out = mitigation_.mitigator->Order(order);
  } catch (const std::exception& e) {
    logger_.Error(failure, {logging::String("ip", ip), logging::String("error", errorText(e))});
    return;
  }
  switch (out.Result) {
    case mitigation::BlockResult::Applied:
    case mitigation::BlockResult::AppliedUnrecorded:
      break;
    case mitigation::BlockResult::AlreadyActive:
      if (out.Record && settledByExisting(attack, *out.Record, order.RequestID)) break;
      return;
    case mitigation::BlockResult::NoSources:
      logger_.Error(failure, {logging::String("ip", ip), logging::String("error", "no source IPs to block")});
      return;
    case mitigation::BlockResult::Refused:
      return;  // the guard logged it
  }
  attack.MitigationID = AutoMitigationID(attack.ID);
  storeMitigationID(attack);
}

void Orchestrator::storeMitigationID(const models::Attack& attack) {
  // The stored row catches up at the attack's end when this fails.
  logging::CarryOn(logger_, logging::Level::Warn, "Failed to store the attack's mitigation id",
                   [&] { storage_.attackStore->Update(attack); }, {logging::String("ip", attack.TargetIP)});
}

bool Orchestrator::retryUndecided(models::Attack& attack) {
  {
    base::MutexLock lock(&undecidedMu_);
    if (!undecided_.contains(attack.ID)) return false;
  }
  if (store_->Current()->Detection.AutoMitigate && mitigation_.mitigator) {
    autoMitigate(attack);
  } else {
    forgetUndecided(attack);
  }
  return true;
}

void Orchestrator::forgetUndecided(const models::Attack& attack) {
  base::MutexLock lock(&undecidedMu_);
  undecided_.erase(attack.ID);
}

void Orchestrator::onAttackUpdated(models::Attack& attack) {
  if (attack.Direction != models::AttackDirectionInbound) return;
  // An attack whose mitigation could not be decided gets another try.
  if (attack.MitigationID.empty()) retryUndecided(attack);
  if (attack.MitigationID.empty()) return;
  const std::string& ip = attack.TargetIP;

  // The attack's own mitigation is refreshed by its kind: a scrub's rules
  // are reconciled, a filter blocks newly seen sources, and neither lapses
  // while the attack goes on. Another party's mitigation is left alone.
  if (auto own = mitigation_.mitigator ? ownMitigation(attack) : std::nullopt) {
    if (own->Type == models::MitigationTypeScrub) {
      try {
        mitigation_.mitigator->UpdateScrub(attack);
      } catch (const std::exception& e) {
        logger_.Debug("Failed to update scrubbing",
                      {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    } else if (own->Type == models::MitigationTypeFilter) {
      try {
        mitigation_.mitigator->UpdateFilterSources(ip, attack.TopSources);
      } catch (const std::exception& e) {
        logger_.Debug("Failed to update filter sources",
                      {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    }
    const base::Time now = clock_.Now();
    if (!own->ExpiresAt || *own->ExpiresAt - now < kExtendBelow) {
      mitigation_.mitigator->ExtendExpiry(ip, own->ID, now + kAutoLifetime);
    }
  }

  if (auto mesh = cluster_.mesh.announcer.load()) mesh->AttackUpdated(attack);
}

void Orchestrator::onAttackEnded(models::Attack& attack) {
  forgetUndecided(attack);
  try {
    storage_.attackStore->Update(attack);
  } catch (const std::exception& e) {
    logger_.Error("Failed to update ended attack", {logging::String("error", errorText(e))});
  }

  const std::string& ip = attack.TargetIP;
  // Only the mitigation this attack created (or took over) is withdrawn,
  // and only that record: another party's mitigation of the target stays.
  if (!attack.MitigationID.empty() && store_->Current()->Detection.AutoMitigate && mitigation_.mitigator) {
    if (auto own = ownMitigation(attack)) {
      const bool scrub = own->Type == models::MitigationTypeScrub && mitigation_.scrubbingEngine;
      try {
        mitigation_.mitigator->RemoveMitigationByID(ip, own->ID,
                                                    scrub ? "scrub-ended" : "unblock:detection-ended:" + attack.ID);
      } catch (const std::exception& e) {
        logger_.Error(scrub ? "Auto-removal of scrub mitigation failed" : "Auto-removal of mitigation failed",
                      {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    }
  }

  announceAttackEnded(attack);
}

void Orchestrator::announceAttackEnded(const models::Attack& attack) {
  if (mitigation_.webhookMgr) mitigation_.webhookMgr->Fire("attack_ended", attack.ToJson());
  if (auto peer = cluster_.peers.announcer.load()) peer->AttackEnded(attack);
  if (auto mesh = cluster_.mesh.announcer.load()) mesh->AttackEnded(attack);
}

void Orchestrator::closePreviousRunAttacks() {
  std::vector<models::Attack> open;
  try {
    for (const char* status : {models::AttackStatusActive, models::AttackStatusPending}) {
      auto list = storage_.attackStore->List(status, "", "", base::Time{}, 0);
      open.insert(open.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  } catch (const std::exception& e) {
    logger_.Warn("Failed to list attacks left open by the previous run", {logging::String("error", errorText(e))});
    return;
  }
  if (open.empty()) return;
  // The attacks whose mitigation was restored go on in this run (detection
  // runs, so holdRestoredAttackMitigations takes each of them up).
  std::unordered_set<std::string> carried;
  if (cfg_->Detection.Enabled && mitigation_.mitigator) {
    for (const auto& m : mitigation_.mitigator->RestoredMitigations(createdByAnAttack)) carried.insert(attackOf(m));
  }
  std::erase_if(open, [&](const models::Attack& a) { return carried.contains(a.ID); });
  if (open.empty()) return;
  const base::Time now = clock_.Now();
  for (auto& a : open) {
    a.Status = models::AttackStatusEnded;
    if (!a.EndedAt) a.EndedAt = now;
    a.UpdatedAt = now;
    try {
      storage_.attackStore->Update(a);
    } catch (const std::exception& e) {
      logger_.Warn("Failed to close attack left open by the previous run",
                   {logging::String("attack_id", a.ID), logging::String("error", errorText(e))});
    }
  }
  logger_.Info("Closed attacks left open by the previous run",
               {logging::Int("count", static_cast<int64_t>(open.size()))});
}

base::Duration Orchestrator::adoptionGrace() const {
  // Long enough for a flood still running to be detected again: a few
  // windows plus min_duration, and never below two minutes.
  const int64_t window = std::clamp<int64_t>(cfg_->Detection.AggregationWindow, 1, 86400);
  const int64_t minDuration = std::clamp<int64_t>(cfg_->Detection.MinDuration, 0, 86400);
  return std::max<base::Duration>(kMinAdoptionGrace,
                                  std::chrono::seconds(kAdoptionGraceWindows * window + minDuration));
}

void Orchestrator::holdRestoredAttackMitigations() {
  if (!mitigation_.mitigator || !detection_.detectionEngine) return;
  detection_.detectionEngine->SetHoldHandlers([this](const std::string& ip) { onHeldTargetFlooded(ip); },
                                              [this](const std::string& ip) { onHoldEnded(ip); });
  const auto restored = mitigation_.mitigator->RestoredMitigations(createdByAnAttack);
  if (restored.empty()) return;
  const base::Duration grace = adoptionGrace();
  int64_t resumed = 0;
  int64_t held = 0;
  // A target whose attack carries on is judged by it: a second restored
  // mitigation of that target is the attack's too, and no hold of its own.
  std::unordered_set<std::string> carriedOn;
  for (const auto& m : restored) {
    if (carriedOn.contains(m.TargetIP)) continue;
    std::optional<models::Attack> attack = storedAttackOf(m);
    if (resumeRestoredAttack(m, attack, grace)) {
      carriedOn.insert(m.TargetIP);
      ++resumed;
      continue;
    }
    detection_.detectionEngine->HoldTarget(m.TargetIP, grace, restoredFloor(attack));
    base::MutexLock lock(&heldAttacksMu_);
    heldAttacks_[m.TargetIP] = attackOf(m);
    ++held;
  }
  if (resumed > 0) {
    logger_.Info("Attacks of restored mitigations carry on against their target's baseline from before the attack",
                 {logging::Int("count", resumed), logging::Duration("grace", grace)});
  }
  if (held > 0) {
    logger_.Info("Restored attack mitigations stay while their target's traffic stays at or above the attack's floor",
                 {logging::Int("count", held), logging::Duration("grace", grace)});
  }
}

std::optional<models::Attack> Orchestrator::storedAttackOf(const models::MitigationAction& m) {
  if (!storage_.attackStore) return std::nullopt;
  try {
    return storage_.attackStore->Get(attackOf(m));
  } catch (const std::exception& e) {
    logger_.Warn("Stored attack of a restored mitigation could not be read",
                 {logging::String("ip", m.TargetIP), logging::String("error", errorText(e))});
  }
  return std::nullopt;
}

bool Orchestrator::resumeRestoredAttack(const models::MitigationAction& m, std::optional<models::Attack> attack,
                                        base::Duration grace) {
  if (!attack || !attack->IsActive() || attack->TargetIP != m.TargetIP || attack->BaselineBefore.empty()) {
    return false;
  }
  const auto json = base::TryParse(attack->BaselineBefore);
  const auto before = json ? detection::BaselineFromJson(*json) : std::nullopt;
  if (!before || !detection::ValidImportedBaseline(*before) || before->PacketRate.Samples <= 0) return false;
  // Its end removes the mitigation as its own.
  if (attack->MitigationID.empty()) attack->MitigationID = AutoMitigationID(attack->ID);
  return detection_.detectionEngine->ResumeAttack(std::move(*attack), *before, grace);
}

// Half the peak rate its stored attack had: a flood that goes on a little
// weaker is still held, while a busy target's own normal traffic, which the
// attack stood far above, does not keep it blackholed. The engine never
// holds below the minimum packet rate; an attack no longer stored adds no
// floor of its own.
double Orchestrator::restoredFloor(const std::optional<models::Attack>& attack) {
  return attack ? static_cast<double>(attack->PeakPPS) / 2 : 0;
}

void Orchestrator::onHeldTargetFlooded(const std::string& targetIP) {
  if (!mitigation_.mitigator) return;
  const base::Time now = clock_.Now();
  mitigation_.mitigator->KeepRestored(targetIP, now + kExtendBelow, now + kAutoLifetime);
}

void Orchestrator::onHoldEnded(const std::string& targetIP) {
  const std::string attackID = takeHeldAttack(targetIP);
  if (mitigation_.mitigator) {
    // Removed as its attack's end would have removed it.
    const bool scrubbing = mitigation_.scrubbingEngine != nullptr;
    auto reason = [scrubbing](const models::MitigationAction& m) {
      if (m.Type == models::MitigationTypeScrub && scrubbing) return std::string("scrub-ended");
      return "unblock:detection-ended:" + attackOf(m);
    };
    try {
      mitigation_.mitigator->RemoveRestored(targetIP, reason);
    } catch (const std::exception& e) {
      logger_.Error("Auto-removal of mitigation failed",
                    {logging::String("ip", targetIP), logging::String("error", errorText(e))});
    }
  }
  if (!attackID.empty()) endCarriedAttack(attackID);
}

std::string Orchestrator::takeHeldAttack(const std::string& targetIP) {
  base::MutexLock lock(&heldAttacksMu_);
  auto it = heldAttacks_.find(targetIP);
  if (it == heldAttacks_.end()) return "";
  std::string id = std::move(it->second);
  heldAttacks_.erase(it);
  return id;
}

void Orchestrator::endCarriedAttack(const std::string& attackID) {
  if (!storage_.attackStore) return;
  std::optional<models::Attack> attack;
  try {
    attack = storage_.attackStore->Get(attackID);
  } catch (const std::exception& e) {
    logger_.Error("Failed to update ended attack", {logging::String("error", errorText(e))});
    return;
  }
  if (!attack || !attack->IsActive()) return;
  const base::Time now = clock_.Now();
  attack->Status = models::AttackStatusEnded;
  attack->EndedAt = now;
  attack->CurrentPPS = 0;
  attack->CurrentBPS = 0;
  attack->UpdatedAt = now;
  try {
    storage_.attackStore->Update(*attack);
  } catch (const std::exception& e) {
    logger_.Error("Failed to update ended attack", {logging::String("error", errorText(e))});
  }
  logger_.Info("Attack ended",
               {logging::String("target_ip", attack->TargetIP), logging::String("direction", attack->Direction),
                logging::String("duration", base::FormatDuration(now - attack->DetectedAt))});
  announceAttackEnded(*attack);
}

void Orchestrator::onMitigationApplied(const models::MitigationAction& m) {
  if (mitigation_.webhookMgr) mitigation_.webhookMgr->Fire("mitigation_applied", m.ToJson());
}

void Orchestrator::onMitigationRemoved(const models::MitigationAction& m) {
  if (mitigation_.webhookMgr) mitigation_.webhookMgr->Fire("mitigation_removed", m.ToJson());
}

}  // namespace torvane::orchestrator
