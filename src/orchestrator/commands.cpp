// The orchestrator's answers to orders from outside (the Redis command
// channel; the peer links and the mesh come down to the same block and
// unblock orders) and its status probes and figures.
#include <algorithm>
#include <optional>

#include "base/time.h"
#include "bgp/speaker.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "mitigation/engine.h"
#include "netutil/addr_class.h"
#include "netutil/cidr.h"
#include "orchestrator/orchestrator.h"
#include "peer/edge_status.h"
#include "redis/records.h"
#include "storage/mitigations_db.h"
#include "storage/protected_db.h"

namespace torvane::orchestrator {

namespace {

// A single address that a route may be announced for: not unspecified, not
// multicast, not the IPv4 broadcast address.
bool isUnicast(const netutil::Addr& a) {
  const auto cls = netutil::ClassifyAddr(a);
  return cls != netutil::AddrClass::Unspecified && cls != netutil::AddrClass::Multicast &&
         cls != netutil::AddrClass::Broadcast;
}

// Returns the text rebuilt from the parsed address, not the text as given, so later steps compare
// and pass on one form of it. Text that does not parse and an address that is not unicast both
// give nullopt.
std::optional<std::string> unicastText(std::string_view text) {
  auto a = netutil::Addr::Parse(text);
  if (!a || !isUnicast(*a)) return std::nullopt;
  return a->String();
}

}  // namespace

// Shared gate of the block and unblock orders. It dereferences the mitigator unchecked, so a
// caller must have made sure there is one, as redisCommandHandler does. The address is tested
// first: an order with a bad target and an overlong request id is refused for the target alone.
std::optional<std::string> Orchestrator::orderTarget(const MitigationOrder& order) const {
  const char* why = nullptr;
  auto target = unicastText(order.TargetIP);
  if (!target) {
    why = "target is not a unicast address";
  } else if (order.RequestID.size() > mitigation::kMaxOrderText) {
    // The size in this text is a literal, so it has to change together with kMaxOrderText.
    why = "request id longer than 256 bytes";
  }
  if (why) {
    commandsRefused_.fetch_add(1);
    // Counted and logged by the engine's guard, once per spell of refusals.
    mitigation_.mitigator->Guard().Refused(order.Channel, order.TargetIP, order.RequestID, why);
    return std::nullopt;
  }
  return target;
}

// False means refused, either by orderTarget or by the engine. Exceptions from the engine pass
// through to the caller.
bool Orchestrator::executeBlockOrder(const MitigationOrder& order) {
  auto target = orderTarget(order);
  if (!target) return false;

  // Sources are bounded like a filter's and must be single addresses that
  // can be routed (no loopback, link-local and the like).
  std::vector<std::string> sources;
  size_t unusable = 0;
  for (const auto& s : order.SourceIPs) {
    // The limit counts kept sources, not given ones. Entries behind the break are never looked at,
    // so they do not show up in `unusable` either.
    if (sources.size() >= mitigation::kMaxBlockedSourcesPerTarget) break;
    if (auto text = unicastText(s); text && !mitigation::IsSpecialAddress(*netutil::Addr::Parse(*text))) {
      // A repeated source is skipped without counting as unusable. The linear search stays short
      // because the list is capped.
      if (std::find(sources.begin(), sources.end(), *text) == sources.end()) sources.push_back(std::move(*text));
    } else {
      ++unusable;
    }
  }
  // The second test catches duplicates and entries cut off by the limit. Three sources with one
  // repeated give unusable 0 and two kept: 2 < 3 - 0, so the warning is logged. The subtraction
  // cannot wrap, as `unusable` grows at most once per given source.
  if (unusable > 0 || sources.size() < order.SourceIPs.size() - unusable) {
    logger_.Warn("Command source list trimmed",
                 {logging::String("channel", order.Channel), logging::String("ip", *target),
                  logging::Int("given", static_cast<int64_t>(order.SourceIPs.size())),
                  logging::Int("unusable", static_cast<int64_t>(unusable)),
                  logging::Int("kept", static_cast<int64_t>(sources.size()))});
  }
  mitigation::OrderRequest request;
  request.Channel = order.Channel;
  request.TargetIP = *target;
  request.Mode = order.Mode;
  request.SourceIPs = std::move(sources);
  request.RequestID = order.RequestID;
  // The sources may be empty here, when none were given or none were usable; the engine decides
  // what that means for the mode. Unlike autoMitigate, no attack is attached to the request.
  const mitigation::OrderOutcome out = mitigation_.mitigator->Order(request);
  if (out.Result == mitigation::BlockResult::Refused) {
    // orderTarget counts its own refusals and ends the order there, so one order is counted once
    // at most.
    commandsRefused_.fetch_add(1);
    return false;
  }
  // A target that another party mitigates already stays theirs, as with the
  // attacks' automatic mitigations; the order is told, not silently dropped.
  if (out.Result == mitigation::BlockResult::AlreadyActive && out.Record &&
      out.Record->CreatedBy != "redis:" + order.RequestID) {
    logger_.Info("Target already mitigated - leaving the existing mitigation in place",
                 {logging::String("channel", order.Channel), logging::String("ip", out.TargetIP),
                  logging::String("created_by", redis::LogText(out.Record->CreatedBy)),
                  logging::String("request_id", redis::LogText(order.RequestID))});
  }
  // Reached for every result but Refused, so true does not promise a new mitigation: AlreadyActive
  // and NoSources end here too.
  return true;
}

bool Orchestrator::executeUnblockOrder(const MitigationOrder& order, const std::string& reason) {
  auto target = orderTarget(order);
  if (!target) return false;
  // Removal goes by target address, with no look at who created the mitigation, whereas
  // onAttackEnded removes only its own record by id.
  mitigation_.mitigator->RemoveMitigation(*target, reason);
  return true;
}

void Orchestrator::redisCommandHandler(const redis::Command& cmd) {
  // Without a mitigator every command is dropped here, before its action is read.
  if (!mitigation_.mitigator) return;
  // The values are matched to the fields by position, so their order must follow the declaration
  // of MitigationOrder.
  const MitigationOrder order{"redis", cmd.Action, cmd.TargetIP, cmd.Mode, cmd.SourceIPs, cmd.RequestID};
  if (cmd.Action == "block") {
    try {
      executeBlockOrder(order);
    } catch (const std::exception& e) {
      logger_.Error("Failed to execute block", {logging::String("ip", redis::LogText(cmd.TargetIP)), logging::Err(e)});
    }
  } else if (cmd.Action == "unblock") {
    try {
      executeUnblockOrder(order, "unblock:" + cmd.RequestID);
    } catch (const std::exception& e) {
      logger_.Error("Failed to execute unblock",
                    {logging::String("ip", redis::LogText(cmd.TargetIP)), logging::Err(e)});
    }
  } else if (cmd.Action == "set_protection") {
    logger_.Info("Protection mode update", {logging::String("ip", redis::LogText(cmd.TargetIP)),
                                            logging::String("mode", redis::LogText(cmd.Mode))});
  } else {
    logger_.Warn("Unknown command", {logging::String("action", redis::LogText(cmd.Action))});
  }
}

int64_t Orchestrator::getActiveBlocks() const {
  return mitigation_.mitigator ? static_cast<int64_t>(mitigation_.mitigator->GetActiveMitigations().size()) : 0;
}

bool Orchestrator::getRouterConnected() const {
  return mitigation_.bgpSpeaker != nullptr && mitigation_.bgpSpeaker->IsEstablished();
}

// The sources are handed over as raw pointers. `cfg`, `traffic` and `collected` are locals so that
// what they hold outlives the GatherEdgeStatus call.
peer::EdgeStatusData Orchestrator::statusFigures() const {
  const auto cfg = Config();  // the configuration in force now
  std::optional<ipfix::TopFlowsSnapshot> traffic;
  if (flows_.flowTracker) traffic = flows_.flowTracker->GetSnapshot(0);
  std::optional<ipfix::StatsSnapshot> collected;
  if (flows_.collector) collected = flows_.collector->Stats();
  peer::EdgeStatusSources src;
  src.config = cfg.get();
  src.version = version_;
  // The cast cuts off fractions: 59.9 seconds of uptime are reported as 59.
  src.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - startTime_).count();
  src.mitigator = mitigation_.mitigator.get();
  src.mitigationStore = storage_.mitigationStore.get();
  src.protectedStore = storage_.protectedStore.get();
  src.detector = detection_.detectionEngine.get();
  // Null tells the gathering code that there is no collector, which differs from a collector whose
  // figures are all zero.
  src.collectorStats = collected ? &*collected : nullptr;
  src.traffic = traffic ? &*traffic : nullptr;
  return peer::GatherEdgeStatus(src, logger_);
}

}  // namespace torvane::orchestrator
