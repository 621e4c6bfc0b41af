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
  bgpSpeaker_ = std::make_unique<bgp::Speaker>(cfg_->BGP, logger_);
  try {
    bgpSpeaker_->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start BGP speaker", e);
  }
  speakerAdapter_ = std::make_unique<SpeakerAdapter>(*bgpSpeaker_);
  logger_.Info("BGP speaker initialized",
               {logging::Uint("asn", cfg_->BGP.LocalASN), logging::String("router_id", cfg_->BGP.RouterID),
                logging::Int("neighbors", static_cast<int64_t>(cfg_->BGP.Neighbors.size()))});
}

// "mitigation", with the scrubbing engine. Everything the engines call is
// wired before either starts: their restores and tasks may already remove
// mitigations, which the webhooks must hear of.
void Orchestrator::initMitigation() {
  if (!needsComponent("mitigation")) return;
  mitigator_ = std::make_unique<mitigation::Engine>(mitigation::MitigationConfig{mitigation::kDefaultAutoExpireSec},
                                                    cfg_->Edge.Name, logger_, *mitigationStore_,
                                                    protectedStore_.get(), clock_);
  if (dryRun_) {
    logger_.Warn("Dry run - mitigations are logged and no route is announced");
  } else if (speakerAdapter_) {
    mitigator_->SetBGPSpeaker(speakerAdapter_.get());
  }
  // A block may only name an address of this network: one inside the
  // network prefixes or a protected prefix. A store that cannot answer
  // says no.
  mitigator_->SetBlockScope([this](const std::string& ip) {
    std::string protectedError;
    if (protectedStore_->IsProtected(ip, &protectedError)) return true;
    try {
      return networkPrefixStore_->ContainsIP(ip);
    } catch (const std::exception& e) {
      logger_.Warn("Network prefix lookup failed - block refused", {logging::String("ip", ip), logging::Err(e)});
      return false;
    }
  });
  if (webhookMgr_) {
    mitigator_->SetMitigationAppliedHandler([this](const models::MitigationAction& m) { onMitigationApplied(m); });
    mitigator_->SetMitigationRemovedHandler([this](const models::MitigationAction& m) { onMitigationRemoved(m); });
  }
  if (cfg_->Scrubbing.Enabled && speakerAdapter_ && !dryRun_) {
    whitelistMatcher_ = std::make_unique<mitigation::WhitelistMatcher>();
    logging::CarryOn(logger_, logging::Level::Warn, "Failed to load the whitelist - scrubbing starts without it", [&] {
      auto entries = whitelistStore_->List();
      if (!entries.empty()) whitelistMatcher_->Reload(entries);
    });
    scrubRuleGen_ = std::make_unique<mitigation::ScrubRuleGenerator>(cfg_->Scrubbing, whitelistMatcher_.get(),
                                                                     logger_, clock_);
    scrubbingEngine_ = std::make_unique<mitigation::ScrubbingEngine>(cfg_->Scrubbing, logger_, *speakerAdapter_,
                                                                     *scrubRuleGen_, *scrubRuleStore_,
                                                                     whitelistMatcher_.get(), clock_);
    mitigator_->SetScrubbingEngine(scrubbingEngine_.get());
    // The scrubbing engine's rules are back before the mitigation engine
    // restores the scrub mitigations that own them.
    scrubbingEngine_->Start();
    logger_.Info("Scrubbing engine initialized");
  }
  try {
    mitigator_->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start mitigation engine", e);
  }
}

}  // namespace torvane::orchestrator
