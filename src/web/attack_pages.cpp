// Attack pages and actions: the attack list (with its polled rows), one
// attack's detail with the mitigate, block-sources and dismiss actions, and
// the controller's global attacks.
//
// Every action is an order to the mitigation engine, which reaches only
// this network: a target outside the network and protected prefixes, or
// one that is no unicast address, is refused. A target that already has an
// active mitigation stays as it is (whoever made it) and the operator is
// told so.
#include <algorithm>

#include "detection/engine.h"
#include "mesh/correlator.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/global_attack.h"
#include "netutil/cidr.h"
#include "netutil/protocol.h"
#include "storage/interfaces.h"
#include "web/format.h"
#include "web/attack_pages.h"
#include "web/own_network.h"

namespace torvane::web {

namespace {

constexpr char kAttacksPage[] = "/ui/attacks";
constexpr auto kListSpan = std::chrono::hours(168);

std::string directionClass(const std::string& d) {
  return d == models::AttackDirectionInbound ? "bg-blue-900 text-blue-300" : "bg-orange-900 text-orange-300";
}

std::string attackStatusClass(const std::string& s) {
  if (s == models::AttackStatusActive) return "bg-red-900 text-red-300";
  if (s == models::AttackStatusEnded) return "bg-gray-700 text-gray-300";
  return "bg-yellow-900 text-yellow-300";
}

std::string confidenceClass(int64_t c) {
  if (c >= 80) return "bg-red-900 text-red-300";
  if (c >= 50) return "bg-yellow-900 text-yellow-300";
  return "bg-gray-700 text-gray-300";
}

std::string attackURL(const std::string& id) { return std::string(kAttacksPage) + "/" + PathEscape(id); }

base::Json attackRow(const models::Attack& a) {
  const bool active = a.Status == models::AttackStatusActive;
  return {{"ID", a.ID},
          {"DetailURL", attackURL(a.ID)},
          {"TargetIP", a.TargetIP},
          {"Direction", a.Direction},
          {"DirectionClass", directionClass(a.Direction)},
          {"AttackType", a.AttackType},
          {"Status", a.Status},
          {"StatusClass", attackStatusClass(a.Status)},
          {"PPS", formatNumber(active ? a.CurrentPPS : a.PeakPPS)},
          {"BPS", formatBitRate(toFloat(active ? a.CurrentBPS : a.PeakBPS))},
          {"Sources", formatNumber(a.UniqueSourceIPs)},
          {"Detected", formatTime(a.DetectedAt)}};
}

base::Json attackRows(const std::vector<models::Attack>& attacks) {
  base::Json rows = base::Json::array();
  for (const auto& a : attacks) rows.push_back(attackRow(a));
  return {{"Attacks", rows}, {"HasAttackRows", !rows.empty()}};
}

base::Json attackDetail(const models::Attack& a) {
  base::Json d = attackRow(a);
  d["IsActive"] = a.Status == models::AttackStatusActive;
  d["HasConfidence"] = a.Confidence != 0;
  d["Confidence"] = std::to_string(a.Confidence);
  d["ConfidenceClass"] = confidenceClass(a.Confidence);
  d["MitigateAction"] = attackURL(a.ID) + "/mitigate";
  d["BlockAction"] = attackURL(a.ID) + "/block-sources";
  d["DismissAction"] = attackURL(a.ID) + "/dismiss";
  d["PeakPPS"] = formatNumber(a.PeakPPS);
  d["PeakBPS"] = formatBitRate(toFloat(a.PeakBPS));
  d["CurrentPPS"] = formatNumber(a.CurrentPPS);
  d["CurrentBPS"] = formatBitRate(toFloat(a.CurrentBPS));
  d["Updated"] = formatTime(a.UpdatedAt);
  d["ZComposite"] = web::formatPrintf("%.2f", a.ZScoreComposite);
  d["ZPackets"] = web::formatPrintf("%.2f", a.ZScorePackets);
  d["ZOctets"] = web::formatPrintf("%.2f", a.ZScoreOctets);
  d["ZSources"] = web::formatPrintf("%.2f", a.ZScoreSources);
  d["MitigationID"] = a.MitigationID;
  d["HasMitigation"] = !a.MitigationID.empty();
  base::Json vectors = base::Json::array();
  for (const auto& v : a.Vectors) {
    vectors.push_back({{"VectorType", v.VectorType},
                       {"Protocol", v.Protocol == 0 ? "-" : netutil::ProtocolName(v.Protocol)},
                       {"SourcePort", v.SourcePort == 0 ? std::string("-") : std::to_string(v.SourcePort)},
                       {"Share", web::formatPrintf("%.1f%%", v.PacketFrac * 100)},
                       // A vector holds its packet count over one detection
                       // window or one fast-path batch, not a rate.
                       {"PeakPackets", formatNumber(v.PeakPPS)},
                       {"CurrentPackets", formatNumber(v.CurrentPPS)}});
  }
  d["Vectors"] = vectors;
  d["HasVectors"] = !vectors.empty();
  base::Json sources = base::Json::array();
  for (const auto& s : a.TopSources) sources.push_back(s);
  d["TopSources"] = sources;
  d["HasTopSources"] = !sources.empty();
  return d;
}

base::Json globalAttackCard(const models::GlobalAttack& g) {
  base::Json sensors = base::Json::array();
  // SensorReports is keyed by sensor name: ascending order already.
  for (const auto& [name, r] : g.SensorReports) {
    sensors.push_back({{"Sensor", name},
                       {"Region", r.Region},
                       {"PPS", formatNumber(r.CurrentPPS)},
                       {"BPS", formatBitRate(toFloat(r.CurrentBPS))},
                       {"PeakPPS", formatNumber(r.PeakPPS)},
                       {"Sources", formatNumber(r.Sources)},
                       {"Confidence", web::formatPrintf("%.0f%%", r.Confidence)},
                       {"Mitigated", r.Mitigated ? "Yes" : "No"},
                       {"Status", r.Status == models::GlobalAttackStatusEnded ? "Ended" : "Active"}});
  }
  const bool active = g.Status == models::GlobalAttackStatusActive;
  return {{"TargetIP", g.TargetIP},
          {"AttackType", g.AttackType},
          {"State", active ? "Active" : "Ended"},
          {"StateClass", active ? "bg-red-900 text-red-300" : "bg-gray-700 text-gray-300"},
          {"SensorCount", std::to_string(g.SensorReports.size())},
          {"TotalPPS", formatNumber(g.TotalPPS)},
          {"TotalBPS", formatBitRate(toFloat(g.TotalBPS))},
          {"PeakTotalPPS", formatNumber(g.PeakTotalPPS)},
          {"FirstDetected", formatTime(g.FirstDetected)},
          {"LastUpdated", formatTime(g.LastUpdated)},
          {"Sensors", sensors}};
}

// A failed lookup answers as an attack that is not there.
std::optional<models::Attack> findAttack(const logging::Logger& log, storage::AttackStorer& store,
                                         const std::string& id) {
  return readOrEmpty(log, "Failed to get attack", [&] { return store.Get(id); }, {logging::String("id", id)});
}

}  // namespace

void AttackPages::attackAnswer(http::Context& c, const std::string& attackID, const std::string& query) const {
  PageCore::redirectTo(c, attackURL(attackID) + "?" + query);
}

// ---- pages ---------------------------------------------------------------------------

void AttackPages::Attacks(http::Context& c) const {
  const std::string status = c.Query("status");
  const std::string direction = c.Query("direction");
  const std::string target = c.Query("target_ip");
  auto attacks = readOrEmpty(core_.logger(), "Failed to list attacks", [&] {
    return deps_.attackStore->List(status, target, direction, core_.clock().Now() - kListSpan, 200);
  });
  detection::ShowLiveFigures(deps_.detector, attacks);
  base::Json data = attackRows(attacks);
  data["Page"] = "attacks";
  data["Status"] = status;
  data["Direction"] = direction;
  data["TargetIP"] = target;
  data["StatusActive"] = status == models::AttackStatusActive;
  data["StatusEnded"] = status == models::AttackStatusEnded;
  data["DirectionInbound"] = direction == models::AttackDirectionInbound;
  data["DirectionOutbound"] = direction == models::AttackDirectionOutbound;
  data["RowsURL"] = "/htmx/attacks?status=" + QueryEscape(status) + "&direction=" + QueryEscape(direction) +
                    "&target_ip=" + QueryEscape(target);
  core_.render(c, "attacks.html", std::move(data));
}

void AttackPages::HTMXAttacks(http::Context& c) const {
  // The rows stay empty until the next refresh.
  auto attacks = readOrEmpty(core_.logger(), "Failed to list attacks", [&] {
    return deps_.attackStore->List(c.Query("status"), c.Query("target_ip"), c.Query("direction"), base::Time{}, 100);
  });
  detection::ShowLiveFigures(deps_.detector, attacks);
  core_.renderPartial(c, "attack_rows", attackRows(attacks));
}

void AttackPages::AttackDetail(http::Context& c) const {
  auto a = findAttack(core_.logger(), *deps_.attackStore, c.Param("id"));
  if (!a) {
    c.Redirect(302, kAttacksPage);
    return;
  }
  detection::ShowLiveFigures(deps_.detector, *a);
  core_.render(c, "attacks.html", {{"Page", "attacks"}, {"Detail", attackDetail(*a)}});
}

void AttackPages::GlobalAttacks(http::Context& c) const {
  base::Json cards = base::Json::array();
  if (deps_.attackCorrelator) {
    for (const auto& g : deps_.attackCorrelator->GetGlobalAttacks()) cards.push_back(globalAttackCard(g));
  }
  core_.render(c, "controller_attacks.html",
               {{"Page", "global-attacks"}, {"GlobalAttacks", cards}, {"HasGlobalAttacks", !cards.empty()}});
}

// ---- actions -------------------------------------------------------------------------

namespace {

// The answer of an order that did not go ahead, or none when it did.
std::optional<std::string> refusedOrderAnswer(const mitigation::OrderOutcome& out) {
  switch (out.Result) {
    case mitigation::BlockResult::Refused:
      return "error=" + QueryEscape(orderRefusalText(out));
    case mitigation::BlockResult::AlreadyActive:
      return "error=Target+already+has+an+active+mitigation";
    case mitigation::BlockResult::NoSources:
      return "error=No+source+IPs+to+block";
    case mitigation::BlockResult::Applied:
    case mitigation::BlockResult::AppliedUnrecorded:
      break;
  }
  return std::nullopt;
}

}  // namespace

void AttackPages::MitigateAttack(http::Context& c) const {
  auto a = findAttack(core_.logger(), *deps_.attackStore, c.Param("id"));
  if (!a) {
    PageCore::redirectTo(c, std::string(kAttacksPage) + "?error=Attack+not+found");
    return;
  }
  if (!deps_.mitigator) {
    attackAnswer(c, a->ID, "error=" + QueryEscape(kNoMitigationEngine));
    return;
  }
  // A protected target is scrubbed, or its sources filtered where nothing
  // scrubs; any other is null-routed.
  const std::string mode = deps_.protectedStore ? deps_.protectedStore->GetProtectionMode(a->TargetIP) : "none";
  mitigation::OrderRequest order;
  order.Channel = "console";
  order.TargetIP = a->TargetIP;
  order.Mode = mode == "scrub" || mode == "standard" ? std::string(mitigation::kModeScrub)
                                                     : std::string(models::MitigationTypeNullRoute);
  order.SourceIPs = a->TopSources;
  order.RequestID = web::formatPrintf("webui-attack:%s:%d", a->ID, base::UnixSeconds(core_.clock().Now()));
  order.Attack = &*a;
  mitigation::OrderOutcome out;
  try {
    out = deps_.mitigator->Order(order);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to mitigate attack", {logging::String("attack_id", a->ID), logging::Err(e)});
    attackAnswer(c, a->ID, "error=Mitigation+failed");
    return;
  }
  if (auto refused = refusedOrderAnswer(out)) {
    attackAnswer(c, a->ID, *refused);
    return;
  }
  a->MitigationID = "webui:" + a->ID;
  try {
    deps_.attackStore->Update(*a);
  } catch (const std::exception& e) {
    // The mitigation stands; only the attack's note of it is missing.
    core_.logger().Warn("Failed to record the attack's mitigation",
                        {logging::String("attack_id", a->ID), logging::Err(e)});
  }
  if (const std::string unsaved = unsavedRecordNote(out); !unsaved.empty()) {
    attackAnswer(c, a->ID, "error=" + QueryEscape(unsaved));
    return;
  }
  attackAnswer(c, a->ID, "success=Mitigation+applied+for+" + QueryEscape(out.TargetIP));
}

void AttackPages::BlockSources(http::Context& c) const {
  auto a = findAttack(core_.logger(), *deps_.attackStore, c.Param("id"));
  if (!a) {
    PageCore::redirectTo(c, std::string(kAttacksPage) + "?error=Attack+not+found");
    return;
  }
  if (a->TopSources.empty()) {
    attackAnswer(c, a->ID, "error=No+source+IPs+to+block");
    return;
  }
  if (!deps_.mitigator) {
    attackAnswer(c, a->ID, "error=" + QueryEscape(kNoMitigationEngine));
    return;
  }
  // One filter mitigation of the target with the sources: the engine
  // announces one FlowSpec discard per source and owns them together.
  mitigation::OrderRequest order;
  order.Channel = "console";
  order.TargetIP = a->TargetIP;
  order.Mode = models::MitigationTypeFilter;
  order.SourceIPs = a->TopSources;
  order.RequestID = web::formatPrintf("webui-blocksrc:%s:%d", a->ID, base::UnixSeconds(core_.clock().Now()));
  mitigation::OrderOutcome out;
  try {
    out = deps_.mitigator->Order(order);
  } catch (const std::exception& e) {
    core_.logger().Warn("Failed to block source IPs", {logging::String("ip", a->TargetIP), logging::Err(e)});
    attackAnswer(c, a->ID, "error=Failed+to+block+source+IPs");
    return;
  }
  if (auto refused = refusedOrderAnswer(out)) {
    attackAnswer(c, a->ID, *refused);
    return;
  }
  if (auto unsaved = unsavedRecordNote(out); !unsaved.empty()) {
    attackAnswer(c, a->ID, "error=" + QueryEscape(unsaved));
    return;
  }
  attackAnswer(c, a->ID,
               web::formatPrintf("success=Blocked+%d+top+source+IPs", static_cast<int64_t>(out.SourcesBlocked)));
}

void AttackPages::DismissAttack(http::Context& c) const {
  auto a = findAttack(core_.logger(), *deps_.attackStore, c.Param("id"));
  if (!a) {
    PageCore::redirectTo(c, std::string(kAttacksPage) + "?error=Attack+not+found");
    return;
  }
  const base::Time now = core_.clock().Now();
  a->Status = models::AttackStatusEnded;
  a->EndedAt = now;
  a->UpdatedAt = now;
  a->CurrentPPS = 0;
  a->CurrentBPS = 0;
  bool saved = true;
  try {
    deps_.attackStore->Update(*a);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to dismiss attack", {logging::Err(e)});
    saved = false;
  }
  // Detection forgets the live attack either way, so it is not raised
  // again at once.
  if (deps_.detector) deps_.detector->DismissAttack(a->TargetIP, a->Direction);
  if (!saved) {
    attackAnswer(c, a->ID, "error=Failed+to+dismiss+attack");
    return;
  }
  PageCore::redirectTo(c, std::string(kAttacksPage) + "?success=Attack+dismissed");
}

void AttackPages::RegisterRoutes(PageRoutes& routes) const {
  if (deps_.attackStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/attacks", &AttackPages::Attacks},
                          {RouteKind::Page, "/attacks/:id", &AttackPages::AttackDetail},
                          {RouteKind::Form, "/attacks/:id/mitigate", &AttackPages::MitigateAttack},
                          {RouteKind::Form, "/attacks/:id/dismiss", &AttackPages::DismissAttack},
                          {RouteKind::Form, "/attacks/:id/block-sources", &AttackPages::BlockSources},
                          {RouteKind::Fragment, "/attacks", &AttackPages::HTMXAttacks},
                      });
  }
  if (core_.Options().mode == "controller" && deps_.attackCorrelator) {
    routes.Add(*this, {{RouteKind::Page, "/global-attacks", &AttackPages::GlobalAttacks}});
  }
}

}  // namespace torvane::web
