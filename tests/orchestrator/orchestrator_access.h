// The tests' one way into an orchestrator's private parts (a friend of
// Orchestrator). Every test of the unit links into one executable, so the
// accessor has one definition for all of them.
#pragma once

#include "models/attack.h"
#include "orchestrator/orchestrator.h"
#include "peer/sync.h"

namespace torvane::orchestrator {

struct OrchestratorTestAccess {
  static void detected(Orchestrator& o, models::Attack& a) { o.onAttackDetected(a); }
  static void updated(Orchestrator& o, models::Attack& a) { o.onAttackUpdated(a); }
  static void ended(Orchestrator& o, models::Attack& a) { o.onAttackEnded(a); }
  static peer::SyncCoordinator* sync(Orchestrator& o) { return o.cluster_.peers.sync.get(); }
  static storage::APIKeyStore& apiKeys(Orchestrator& o) { return *o.storage_.apiKeyStore; }
  static storage::ProtectedDBStore& protectedStore(Orchestrator& o) { return *o.storage_.protectedStore; }
  static storage::RuleDBStore& ruleStore(Orchestrator& o) { return *o.storage_.ruleStore; }
  static storage::AttackDBStore& attackStore(Orchestrator& o) { return *o.storage_.attackStore; }
  static storage::MitigationDBStore& mitigationStore(Orchestrator& o) { return *o.storage_.mitigationStore; }
  static storage::WebhookDBStore& webhookStore(Orchestrator& o) { return *o.storage_.webhookStore; }
  static storage::WhitelistDBStore& whitelistStore(Orchestrator& o) { return *o.storage_.whitelistStore; }
  // The start's steps through the mitigation engine, without the early
  // claim of the API's port, and the API step on its own.
  static void startThroughMitigation(Orchestrator& o) {
    o.initDatabase();
    o.initStores();
    o.initRedis();
    o.initNetworkMatcher();
    o.initDefaultAdmin();
    o.initBGP();
    o.initWebhooks();
    o.initMitigation();
  }
  static void initAPI(Orchestrator& o) { o.initAPI(); }
};

}  // namespace torvane::orchestrator
