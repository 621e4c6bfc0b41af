// The start step of the webhook manager.
#include "orchestrator/orchestrator.h"
#include "storage/webhooks_db.h"
#include "webhook/manager.h"

namespace torvane::orchestrator {

// "webhooks"
void Orchestrator::initWebhooks() {
  if (!needsComponent("webhooks")) return;
  mitigation_.webhookMgr = std::make_unique<webhook::Manager>(cfg_->Webhooks, logger_, *storage_.webhookStore, clock_);
  mitigation_.webhookMgr->Start();  // logs its start, with its workers
}

}  // namespace torvane::orchestrator
