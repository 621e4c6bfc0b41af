// The start steps of mitigation: the BGP speaker, and the mitigation engine
// with the scrubbing engine.
#include "bgp/speaker.h"
#include "mitigation/engine.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/scrubbing.h"
#include "mitigation/whitelist.h"
#include "orchestrator/orchestrator.h"
#include "storage/network_prefixes_db.h"
#include "storage/mitigations_db.h"
#include "storage/protected_db.h"
#include "storage/scrub_rules_db.h"
#include "storage/whitelist_db.h"

namespace torvane::orchestrator {

namespace {

// The engines' view of the real speaker.
class SpeakerAdapter final : public mitigation::BGPSpeaker {
 public:
  explicit SpeakerAdapter(bgp::Speaker& speaker) : speaker_(speaker) {}
  std::string AddBlackhole(const std::string& ip) override { return speaker_.AddBlackhole(ip); }
  std::string AddFlowSpec(const models::ScrubRule& rule) override { return speaker_.AddFlowSpec(rule); }
  void RemovePath(const std::string& ruleName) override { speaker_.removePath(ruleName); }
  bool IsEstablished() const override { return speaker_.IsEstablished(); }

 private:
  bgp::Speaker& speaker_;
};

}  // namespace

// "bgp" and bgp.enabled
void Orchestrator::initBGP() {
  if (!needsComponent("bgp") || !cfg_->BGP.Enabled) return;
  mitigation_.bgpSpeaker = std::make_unique<bgp::Speaker>(cfg_->BGP, logger_);
  try {
    mitigation_.bgpSpeaker->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start BGP speaker", e);
  }
  mitigation_.speakerAdapter = std::make_unique<SpeakerAdapter>(*mitigation_.bgpSpeaker);
  logger_.Info("BGP speaker initialized",
               {logging::Uint("asn", cfg_->BGP.LocalASN), logging::String("router_id", cfg_->BGP.RouterID),
                logging::Int("neighbors", static_cast<int64_t>(cfg_->BGP.Neighbors.size()))});
}

// "mitigation", with the scrubbing engine. Everything the engines call is
// wired before either starts: their restores and tasks may already remove
// mitigations, which the webhooks must hear of.
void Orchestrator::initMitigation() {
  if (!needsComponent("mitigation")) return;
  mitigation_.mitigator = std::make_unique<mitigation::Engine>(
      mitigation::MitigationConfig{mitigation::kDefaultAutoExpireSec}, cfg_->Edge.Name, logger_,
      *storage_.mitigationStore, storage_.protectedStore.get(), clock_);
  if (dryRun_) {
    logger_.Warn("Dry run - mitigations are logged and no route is announced");
  } else if (mitigation_.speakerAdapter) {
    mitigation_.mitigator->SetBGPSpeaker(mitigation_.speakerAdapter.get());
  }
  // A block may only name an address of this network: one inside the
  // network prefixes or a protected prefix. A store that cannot answer
  // says no.
  mitigation_.mitigator->SetBlockScope([this](const std::string& ip) {
    std::string protectedError;
    if (storage_.protectedStore->IsProtected(ip, &protectedError)) return true;
    try {
      return storage_.networkPrefixStore->ContainsIP(ip);
    } catch (const std::exception& e) {
      logger_.Warn("Network prefix lookup failed - block refused", {logging::String("ip", ip), logging::Err(e)});
      return false;
    }
  });
  if (mitigation_.webhookMgr) {
    mitigation_.mitigator->SetMitigationAppliedHandler(
        [this](const models::MitigationAction& m) { onMitigationApplied(m); });
    mitigation_.mitigator->SetMitigationRemovedHandler(
        [this](const models::MitigationAction& m) { onMitigationRemoved(m); });
  }
  // One matcher for every source block, whichever path orders it (the
  // engine's filters, the scrub rules); the console and the REST API reload
  // it at every whitelist change.
  mitigation_.whitelistMatcher = std::make_unique<mitigation::WhitelistMatcher>();
  logging::CarryOn(logger_, logging::Level::Warn, "Failed to load the whitelist - mitigation starts without it", [&] {
    auto entries = storage_.whitelistStore->List();
    if (!entries.empty()) mitigation_.whitelistMatcher->Reload(entries);
  });
  mitigation_.mitigator->SetWhitelistMatcher(mitigation_.whitelistMatcher.get());
  if (cfg_->Scrubbing.Enabled && mitigation_.speakerAdapter && !dryRun_) {
    mitigation_.scrubRuleGen = std::make_unique<mitigation::ScrubRuleGenerator>(
        cfg_->Scrubbing, mitigation_.whitelistMatcher.get(), logger_, clock_);
    mitigation_.scrubbingEngine = std::make_unique<mitigation::ScrubbingEngine>(
        cfg_->Scrubbing, logger_, *mitigation_.speakerAdapter, *mitigation_.scrubRuleGen, *storage_.scrubRuleStore,
        mitigation_.whitelistMatcher.get(), clock_);
    mitigation_.mitigator->SetScrubbingEngine(mitigation_.scrubbingEngine.get());
    // The scrubbing engine's rules are back before the mitigation engine
    // restores the scrub mitigations that own them.
    mitigation_.scrubbingEngine->Start();
    logger_.Info("Scrubbing engine initialized");
  }
  try {
    mitigation_.mitigator->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start mitigation engine", e);
  }
}

}  // namespace torvane::orchestrator
