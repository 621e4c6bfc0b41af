// The callbacks on the road of an attack: detection's three attack
// callbacks, automatic mitigation and the mitigation events (the flow
// handler is FlowPath, flow_path.h). Each looks its components up at every call; a missing
// one is skipped. None returns an error: failures are logged and the
// remaining steps run.
#include <chrono>

#include "detection/engine.h"
#include "mitigation/engine.h"
#include "mitigation/scrubbing.h"
#include "models/protection.h"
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

std::string errorText(const std::exception& e) { return e.what(); }

// The target's protection mode; "none" when nothing matches or on error.
std::string protectionMode(storage::ProtectedStorer& store, const std::string& ip) {
  try {
    return store.GetProtectionMode(ip);
  } catch (const std::exception&) {
    return models::ProtectionModeNone;
  }
}

// An automatic mitigation whose remaining life falls below this is given
// the full lifetime again while its attack goes on.
constexpr auto kExtendBelow = std::chrono::minutes(30);
constexpr auto kAutoLifetime = std::chrono::seconds(mitigation::kDefaultAutoExpireSec);

}  // namespace

void Orchestrator::wireAttackDetectedHandler() {
  detectionEngine_->SetAttackDetectedHandler([this](models::Attack& a) { onAttackDetected(a); });
}
void Orchestrator::wireAttackUpdatedHandler() {
  detectionEngine_->SetAttackUpdatedHandler([this](models::Attack& a) { onAttackUpdated(a); });
}
void Orchestrator::wireAttackEndedHandler() {
  detectionEngine_->SetAttackEndedHandler([this](models::Attack& a) { onAttackEnded(a); });
}

std::optional<models::MitigationAction> Orchestrator::ownMitigation(const models::Attack& attack) const {
  if (!mitigator_) return std::nullopt;
  for (auto& m : mitigator_->GetActiveMitigations()) {
    if (m.TargetIP == attack.TargetIP) {
      if (createdByAttack(m, attack.ID)) return std::move(m);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Orchestrator::onAttackDetected(models::Attack& attack) {
  try {
    attackStore_->Save(attack);
  } catch (const std::exception& e) {
    logger_.Error("Failed to save attack", {logging::String("error", errorText(e))});
  }
  if (cfg_->Detection.AutoMitigate && mitigator_) autoMitigate(attack);
  if (webhookMgr_) webhookMgr_->Fire("attack_detected", attack.ToJson());
  if (auto peer = peerAnnouncer_.load()) peer->AttackDetected(attack);
  if (auto mesh = meshAnnouncer_.load()) mesh->AttackDetected(attack);
}

void Orchestrator::autoMitigate(models::Attack& attack) {
  const std::string& ip = attack.TargetIP;
  if (attack.Direction != models::AttackDirectionInbound) {
    logger_.Error("OUTBOUND ATTACK DETECTED - compromised host suspected",
                  {logging::String("source_ip", ip), logging::String("type", attack.AttackType),
                   logging::Uint("pps", attack.CurrentPPS)});
    return;
  }

  bool inOurNetwork = false;
  try {
    inOurNetwork = networkPrefixStore_->ContainsIP(ip);
  } catch (const std::exception&) {
    inOurNetwork = false;
  }
  bool isProtected = false;
  try {
    isProtected = protectedStore_->IsProtected(ip);
  } catch (const std::exception&) {
    isProtected = false;
  }
  if (!inOurNetwork && !isProtected) {
    logger_.Warn("Attack on IP not in our network and not protected - skipping auto-mitigation",
                 {logging::String("ip", ip), logging::String("type", attack.AttackType)});
    return;
  }

  // A target that another party mitigates already stays theirs: the attack
  // then carries no mitigation of its own, and its end removes nothing.
  for (const auto& m : mitigator_->GetActiveMitigations()) {
    if (m.TargetIP == ip && !createdByAttack(m, attack.ID)) {
      logger_.Debug("Target already mitigated - leaving the existing mitigation in place",
                   {logging::String("ip", ip), logging::String("created_by", m.CreatedBy)});
      return;
    }
  }

  const std::string requestID = AutoMitigationRequestID(attack.ID);
  const bool scrubbing = cfg_->Scrubbing.Enabled && scrubbingEngine_ != nullptr;
  const char* mode = !isProtected ? models::MitigationTypeNullRoute : models::MitigationTypeFilter;
  bool done = false;
  if (isProtected && scrubbing) {
    try {
      mitigator_->ExecuteScrub(attack);
      done = true;
    } catch (const std::exception& e) {
      logger_.Warn("Scrub failed, falling back to filter", {logging::String("ip", ip), logging::String("error", errorText(e))});
    }
  }
  if (!done) {
    try {
      mitigator_->ExecuteBlock(ip, mode, attack.TopSources, requestID);
      done = true;
    } catch (const std::exception& e) {
      logger_.Error(isProtected ? "Auto-mitigation (filter) failed" : "Auto-mitigation (null-route) failed",
                    {logging::String("ip", ip), logging::String("error", errorText(e))});
    }
  }
  if (!done) return;
  if (!ownMitigation(attack)) return;  // taken by another party in between

  attack.MitigationID = AutoMitigationID(attack.ID);
  try {
    attackStore_->Update(attack);
  } catch (const std::exception&) {
    // The stored row catches up at the attack's end.
  }
}

void Orchestrator::onAttackUpdated(models::Attack& attack) {
  if (attack.Direction != models::AttackDirectionInbound || attack.MitigationID.empty()) return;
  const std::string& ip = attack.TargetIP;

  if (mitigator_) {
    const std::string mode = protectionMode(*protectedStore_, ip);
    if (mode == "scrub" && scrubbingEngine_) {
      try {
        mitigator_->UpdateScrub(attack);
      } catch (const std::exception& e) {
        logger_.Debug("Failed to update scrubbing", {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    } else {
      bool isProtected = false;
      try {
        isProtected = protectedStore_->IsProtected(ip);
      } catch (const std::exception&) {
        isProtected = false;
      }
      if (isProtected) {
        try {
          mitigator_->UpdateFilterSources(ip, attack.TopSources);
        } catch (const std::exception& e) {
          logger_.Debug("Failed to update filter sources",
                        {logging::String("ip", ip), logging::String("error", errorText(e))});
        }
      }
    }

    // The attack's own mitigation does not expire while the attack goes on.
    if (auto own = ownMitigation(attack)) {
      const base::Time now = clock_.Now();
      if (!own->ExpiresAt || *own->ExpiresAt - now < kExtendBelow) {
        own->ExpiresAt = now + kAutoLifetime;
        own->UpdatedAt = now;
        if (mitigator_->UpdateActiveExpiry(ip, *own->ExpiresAt, own->CreatedBy)) {
          try {
            mitigationStore_->SaveActive(*own);
          } catch (const std::exception& e) {
            logger_.Warn("Failed to save extended mitigation expiry",
                         {logging::String("ip", ip), logging::String("error", errorText(e))});
          }
        }
      }
    }
  }

  if (auto mesh = meshAnnouncer_.load()) mesh->AttackUpdated(attack);
}

void Orchestrator::onAttackEnded(models::Attack& attack) {
  try {
    attackStore_->Update(attack);
  } catch (const std::exception& e) {
    logger_.Error("Failed to update ended attack", {logging::String("error", errorText(e))});
  }

  const std::string& ip = attack.TargetIP;
  // Only a mitigation this attack created is withdrawn; another party's
  // mitigation of the same target stays.
  if (!attack.MitigationID.empty() && cfg_->Detection.AutoMitigate && mitigator_ && ownMitigation(attack)) {
    const std::string mode = protectionMode(*protectedStore_, ip);
    if (mode == "scrub" && scrubbingEngine_) {
      try {
        mitigator_->WithdrawScrub(ip);
      } catch (const std::exception& e) {
        logger_.Error("Auto-removal of scrub mitigation failed",
                      {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    } else {
      try {
        mitigator_->ExecuteUnblock(ip, "detection-ended:" + attack.ID);
      } catch (const std::exception& e) {
        logger_.Error("Auto-removal of mitigation failed",
                      {logging::String("ip", ip), logging::String("error", errorText(e))});
      }
    }
  }

  if (webhookMgr_) webhookMgr_->Fire("attack_ended", attack.ToJson());
  if (auto peer = peerAnnouncer_.load()) peer->AttackEnded(attack);
  if (auto mesh = meshAnnouncer_.load()) mesh->AttackEnded(attack);
}

void Orchestrator::onMitigationApplied(const models::MitigationAction& m) {
  if (webhookMgr_) webhookMgr_->Fire("mitigation_applied", m.ToJson());
}

void Orchestrator::onMitigationRemoved(const models::MitigationAction& m) {
  if (webhookMgr_) webhookMgr_->Fire("mitigation_removed", m.ToJson());
}

}  // namespace torvane::orchestrator
