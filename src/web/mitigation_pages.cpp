// The mitigations page (active mitigations, recent history, create and
// remove through the mitigation engine) and the manual BGP page (sessions,
// the book of announced paths, manual blackholes and FlowSpec rules that
// go to the BGP speaker directly).
//
// Both pages act only for this network's own addresses. A create never
// changes a mitigation someone else made: a target that already has one is
// refused with a message. Manual paths are booked under names of their own
// ("MANUAL-..."), so a withdrawal here never takes away a path that the
// mitigation or scrubbing engine owns, and those paths cannot be withdrawn
// from this page.
#include <algorithm>

#include "base/text.h"
#include "bgp/flowspec.h"
#include "bgp/speaker.h"
#include "mitigation/bgp_speaker.h"
#include "mitigation/engine.h"
#include "models/mitigation.h"
#include "peer/manager.h"
#include "storage/interfaces.h"
#include "web/form.h"
#include "web/format.h"
#include "web/mitigation_pages.h"
#include "web/own_network.h"

namespace torvane::web {

namespace {

constexpr char kMitigationsPage[] = "/ui/mitigations";
constexpr char kBGPPage[] = "/ui/bgp";
constexpr auto kHistorySpan = std::chrono::hours(168);

// Prefixes of the names the engines book their paths under.
constexpr const char* kEnginePathPrefixes[] = {"NR-", "SRCBLK-", "SCRUB-"};

bool isEnginePath(const std::string& name) {
  return std::any_of(std::begin(kEnginePathPrefixes), std::end(kEnginePathPrefixes),
                     [&](const char* p) { return name.rfind(p, 0) == 0; });
}

// The badge classes of the console's status colours.
std::string colorBadge(const std::string& color) {
  if (color == "green") return "bg-green-900 text-green-300";
  if (color == "red") return "bg-red-900 text-red-300";
  if (color == "yellow") return "bg-yellow-900 text-yellow-300";
  if (color == "blue") return "bg-blue-900 text-blue-300";
  return "bg-gray-700 text-gray-300";
}

base::Json mitigationRows(const std::vector<models::MitigationAction>& list, base::Time now,
                          const mitigation::Engine* engine = nullptr) {
  base::Json rows = base::Json::array();
  for (const auto& m : list) {
    const RouteView route = mitigationRoute(engine, m);
    rows.push_back({{"TargetIP", m.TargetIP},
                    {"Type", m.Type},
                    {"Status", m.Status},
                    {"StatusClass", colorBadge(mitigationStatusColor(m, route))},
                    {"Route", route.Text},
                    {"RouteClass", colorBadge(route.Color)},
                    {"RecordError", m.LastError},
                    {"CreatedBy", m.CreatedBy},
                    {"EdgeName", m.EdgeName},
                    {"Created", formatTime(m.CreatedAt)},
                    {"Expires", formatTimePtr(m.ExpiresAt)},
                    {"Removed", formatTimePtr(m.RemovedAt)},
                    {"Age", timeSince(m.CreatedAt, now)},
                    {"RemoveConfirm", "Remove mitigation for " + m.TargetIP + "?"}});
  }
  return rows;
}

base::Json activeRowsData(const std::vector<models::MitigationAction>& list, base::Time now,
                          const mitigation::Engine* engine) {
  base::Json rows = mitigationRows(list, now, engine);
  return {{"Active", rows}, {"HasActive", !rows.empty()}, {"ActiveCount", std::to_string(rows.size())}};
}

std::string peerStateClass(const std::string& state) {
  if (state == "ESTABLISHED") return "bg-green-900 text-green-300";
  if (state == "ACTIVE") return "bg-yellow-900 text-yellow-300";
  if (state == "IDLE") return "bg-red-900 text-red-300";
  if (state == "CONNECT" || state == "OPENSENT" || state == "OPENCONFIRM") return "bg-blue-900 text-blue-300";
  return "bg-gray-700 text-gray-300";
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

// The name of a manual FlowSpec rule: "MANUAL-" and the target, then each
// further part of the rule's match (source, protocol, the TCP flag or
// fragment of its vector). Rules of one target that match different
// traffic stand side by side under their own names; a rule that matches
// the same traffic is the same rule at the routers, and takes the earlier
// one's place under its name.
std::string manualFlowSpecName(const models::ScrubRule& rule) {
  std::string name = "MANUAL-" + mitigation::DashedAddress(rule.TargetIP);
  if (!rule.SourceIP.empty()) name += "-SRC-" + mitigation::DashedAddress(rule.SourceIP);
  if (bgp::protocolNumber(rule.Protocol)) name += "-" + upper(rule.Protocol);
  static const std::pair<const char*, const char*> kVectorParts[] = {
      {"syn_flood", "-SYN"}, {"ack_flood", "-ACK"}, {"rst_flood", "-RST"}, {"fragment_flood", "-FRAG"}};
  for (const auto& [vector, part] : kVectorParts)
    if (rule.VectorType == vector) name += part;
  return name;
}

base::Json peersData(const std::vector<bgp::PeerStatus>& peers, base::Time now) {
  base::Json rows = base::Json::array();
  for (const auto& p : peers) {
    base::Json families = base::Json::array();
    for (const auto& f : p.AfiSafis) {
      families.push_back({{"Family", upper(f.Family)},
                          {"Advertised", std::to_string(f.Advertised)},
                          {"Received", std::to_string(f.Received)},
                          {"Accepted", std::to_string(f.Accepted)}});
    }
    // The peer record keeps when the session last came up, also once it is
    // down again; the page shows how long an established session has been
    // up, and no uptime for one that is not.
    std::string uptime = "\u2014";
    if (p.SessionState == "ESTABLISHED" && p.Uptime > 0) {
      uptime = std::to_string(std::max<int64_t>(0, base::UnixSeconds(now) - p.Uptime)) + "s";
    }
    rows.push_back(
        {{"Neighbor", p.NeighborAddress},
         {"AdminDown", p.AdminDown},
         {"ASN", std::to_string(p.PeerASN)},
         {"State", p.SessionState},
         {"StateClass", peerStateClass(p.SessionState)},
         {"Uptime", uptime},
         {"Prefixes", std::to_string(p.PrefixesSent) + " / " + std::to_string(p.PrefixesReceived)},
         {"Updates", std::to_string(p.UpdatesSent) + " / " + std::to_string(p.UpdatesRecv)},
         {"Keepalives", std::to_string(p.KeepalivesSent) + " / " + std::to_string(p.KeepalivesRecv)},
         {"Notifications", std::to_string(p.NotificationsSent) + " / " + std::to_string(p.NotificationsRecv)},
         {"Families", families},
         {"HasFamilies", !families.empty()},
         // A text section shows even when empty: a session that never
         // closed gets no label.
         {"HasLastError", !p.LastError.empty()},
         {"LastError", p.LastError}});
  }
  return {{"Peers", rows}, {"HasPeerRows", !rows.empty()}};
}

std::string orDash(const std::string& s) { return s.empty() ? "\u2014" : s; }

std::string pathTypeClass(const std::string& type) {
  if (type == "blackhole") return "bg-red-900 text-red-300";
  if (type == "flowspec") return "bg-purple-900 text-purple-300";
  return "bg-gray-700 text-gray-300";
}

base::Json pathsData(const std::vector<bgp::ActivePath>& paths) {
  base::Json rows = base::Json::array();
  for (const auto& p : paths) {
    std::string source = p.SourceIP;
    if (!source.empty() && p.SourcePort != 0) source += ":" + std::to_string(p.SourcePort);
    const bool engine = isEnginePath(p.RuleName);
    rows.push_back({{"RuleName", p.RuleName},
                    {"PathType", p.PathType},
                    {"TypeClass", pathTypeClass(p.PathType)},
                    {"TargetIP", orDash(p.TargetIP)},
                    {"Action", orDash(p.Action)},
                    {"Protocol", orDash(p.Protocol)},
                    {"Source", orDash(source)},
                    {"Created", formatTime(p.CreatedAt)},
                    {"Manual", !engine},
                    {"WithdrawAction", std::string(kBGPPage) + "/withdraw/" + PathEscape(p.RuleName)}});
  }
  return {{"Paths", rows}, {"HasPaths", !rows.empty()}};
}

}  // namespace

// ---- mitigations page ------------------------------------------------------------------

void MitigationPages::Mitigations(http::Context& c) const {
  const base::Time now = core_.clock().Now();
  auto* store = deps_.mitigationStore;
  // What is in force, a record whose save failed included.
  auto active = readOrEmpty(core_.logger(), "Failed to list active mitigations",
                            [&] { return mitigation::ActiveMitigations(deps_.mitigator, store); });
  std::vector<models::MitigationAction> history;
  if (store) {
    history = readOrEmpty(core_.logger(), "Failed to list mitigation history",
                          [&] { return store->GetHistory(now - kHistorySpan, now, 100); });
  }
  base::Json data = activeRowsData(active, now, deps_.mitigator);
  data["Page"] = "mitigations";
  data["History"] = mitigationRows(history, now);
  data["HasHistory"] = !data["History"].empty();
  // Global blocks some edge has not taken yet, and which.
  base::Json pending = base::Json::array();
  if (deps_.peerMgr) {
    for (const auto& [target, edges] : deps_.peerMgr->PendingBlocks()) {
      pending.push_back({{"TargetIP", target}, {"Edges", base::Join(edges, ", ")}});
    }
  }
  data["HasPendingGlobal"] = !pending.empty();
  data["PendingGlobal"] = std::move(pending);
  core_.render(c, "mitigations.html", std::move(data));
}

void MitigationPages::HTMXMitigations(http::Context& c) const {
  auto active = readOrEmpty(core_.logger(), "Failed to list active mitigations",
                            [&] { return mitigation::ActiveMitigations(deps_.mitigator, deps_.mitigationStore); });
  core_.renderPartial(c, "mitigation_rows", activeRowsData(active, core_.clock().Now(), deps_.mitigator));
}

void MitigationPages::CreateMitigation(http::Context& c) const {
  auto back = [&](const std::string& query) { PageCore::redirectTo(c, std::string(kMitigationsPage) + "?" + query); };
  const FormValues form = FormValues::FromRequest(c);
  const std::string targetText = form.Get("target_ip").value_or("");
  if (targetText.empty()) {
    back("error=Target+IP+is+required");
    return;
  }
  std::string type = form.Get("type").value_or("");
  if (type.empty()) type = models::MitigationTypeNullRoute;
  int64_t minutes = 0;
  if (auto d = form.Get("duration"); d && !d->empty()) minutes = ReadInteger(d).value_or(0);
  std::vector<std::string> sources;
  if (auto s = form.Get("source_ip"); s && !s->empty()) sources.push_back(*s);
  const bool global = ReadCheckbox(form.Get("global"));

  if (!deps_.mitigator) {
    back("error=" + QueryEscape(kNoMitigationEngine));
    return;
  }
  if (type == models::MitigationTypeFilter && sources.empty()) {
    // A filter blocks sources; without one nothing would be announced.
    back("error=A+filter+needs+a+source+IP");
    return;
  }
  mitigation::OrderRequest order;
  order.Channel = "console";
  order.TargetIP = targetText;
  order.Mode = type;
  order.SourceIPs = sources;
  order.RequestID = web::formatPrintf("webui:%s:%d", targetText, base::UnixSeconds(core_.clock().Now()));
  // Stored with the record, so that the block is offered again after a
  // restart to an edge that has not taken it.
  order.Global = global && deps_.peerMgr != nullptr;
  if (minutes > 0) {
    // The engine's expiry sweep withdraws the mitigation then.
    order.Lifetime = std::chrono::minutes(minutes);
    order.CreatedBy = "webui";
  }
  mitigation::OrderOutcome out;
  try {
    out = deps_.mitigator->Order(order);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to create mitigation", {logging::String("ip", targetText), logging::Err(e)});
    back("error=" + QueryEscape(std::string("Failed to create mitigation: ") + e.what()));
    return;
  }
  if (out.Result == mitigation::BlockResult::Refused) {
    back("error=" + QueryEscape(orderRefusalText(out)));
    return;
  }
  if (out.Result == mitigation::BlockResult::AlreadyActive) {
    back("error=Target+already+has+an+active+mitigation");
    return;
  }

  const std::string missed = global ? broadcastBlock(out.TargetIP, type, sources, order.RequestID) : "";
  // In force at the routers, but a restart would forget it until the
  // engine's retry writes it: said beside a global block's missing edges.
  const std::string note = unsavedRecordNote(out);
  if (!missed.empty()) {
    std::string text = "Mitigation created for " + out.TargetIP + "; the global block is not yet taken by: " + missed +
                       " - it is offered again as their links come back";
    if (!note.empty()) text += ". " + note;
    back("error=" + QueryEscape(text));
    return;
  }
  if (!note.empty()) {
    back("error=" + QueryEscape(note));
    return;
  }
  back("success=Mitigation+created+for+" + QueryEscape(out.TargetIP));
}

std::string MitigationPages::broadcastBlock(const std::string& target, const std::string& type,
                                            const std::vector<std::string>& sources,
                                            const std::string& requestID) const {
  if (!deps_.peerMgr) return "";
  try {
    const peer::BlockReport report = deps_.peerMgr->BroadcastBlock(target, type, sources, requestID);
    if (report.pending.empty()) {
      core_.logger().Info("Global mitigation broadcast", {logging::String("ip", target)});
      return "";
    }
    // The peer manager logs which edges, and again as each takes it.
    return base::Join(report.pending, ", ");
  } catch (const std::exception& e) {
    core_.logger().Warn("Global mitigation broadcast failed", {logging::String("ip", target), logging::Err(e)});
    return "every edge";
  }
}

void MitigationPages::RemoveMitigation(http::Context& c) const {
  auto back = [&](const std::string& query) { PageCore::redirectTo(c, std::string(kMitigationsPage) + "?" + query); };
  const std::string target = c.PostForm("target_ip");
  if (target.empty()) {
    back("error=Target+IP+is+required");
    return;
  }
  if (!deps_.mitigator) {
    back("error=Mitigation+engine+not+available");
    return;
  }
  const std::string reason =
      web::formatPrintf("unblock:webui-remove:%s:%d", target, base::UnixSeconds(core_.clock().Now()));
  bool removed = false;
  try {
    removed = deps_.mitigator->RemoveMitigation(target, reason);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to remove mitigation", {logging::String("ip", target), logging::Err(e)});
    back("error=Failed+to+remove+mitigation");
    return;
  }
  if (!removed) {
    back("error=No+active+mitigation+for+" + QueryEscape(target));
    return;
  }
  back("success=Mitigation+removed+for+" + QueryEscape(target));
}

// ---- BGP page --------------------------------------------------------------------------

void MitigationPages::BGP(http::Context& c) const {
  base::Json data = {{"Page", "bgp"}};
  if (auto* s = deps_.bgpSpeaker) {
    const base::Json status = s->GetStatus();
    const bool established = status.value("established", false);
    const bool enabled = status.value("enabled", false);
    data["BGPStatus"] = {
        {"State", established ? "Established" : (enabled ? "Connecting" : "Disabled")},
        {"StateClass", established ? "bg-green-900 text-green-300"
                                   : (enabled ? "bg-yellow-900 text-yellow-300" : "bg-gray-700 text-gray-300")},
        {"ActivePaths", std::to_string(status.value("active_paths", int64_t{0}))}};
    const config::BGPConfig& cfg = s->Config();
    base::Json neighbors = base::Json::array();
    for (const auto& n : cfg.Neighbors) neighbors.push_back(n);
    data["BGPConfig"] = {{"LocalASN", std::to_string(cfg.LocalASN)},
                         {"RouterID", cfg.RouterID},
                         {"ListenPort", cfg.ListenPort <= 0 ? std::string("Disabled") : std::to_string(cfg.ListenPort)},
                         {"HoldTime", cfg.HoldTime == 0 ? std::string("90s") : std::to_string(cfg.HoldTime) + "s"},
                         {"Neighbors", neighbors},
                         {"HasNeighbors", !neighbors.empty()}};
    data["BGPPeers"] = peersData(s->ListPeers(), core_.clock().Now());
    data["BGPPaths"] = pathsData(s->ListActivePaths());
  }
  core_.render(c, "bgp.html", std::move(data));
}

void MitigationPages::HTMXBGPPeers(http::Context& c) const {
  std::vector<bgp::PeerStatus> peers;
  if (deps_.bgpSpeaker) peers = deps_.bgpSpeaker->ListPeers();
  core_.renderPartial(c, "bgp_peers_content", peersData(peers, core_.clock().Now()));
}

void MitigationPages::HTMXBGPPaths(http::Context& c) const {
  std::vector<bgp::ActivePath> paths;
  if (deps_.bgpSpeaker) paths = deps_.bgpSpeaker->ListActivePaths();
  core_.renderPartial(c, "bgp_paths_content", pathsData(paths));
}

void MitigationPages::BGPAddBlackhole(http::Context& c) const {
  auto back = [&](const std::string& query) { PageCore::redirectTo(c, std::string(kBGPPage) + "?" + query); };
  const std::string ipText = std::string(base::TrimSpace(c.PostForm("target_ip")));
  if (ipText.empty()) {
    back("error=IP+required");
    return;
  }
  if (!deps_.bgpSpeaker) {
    back("error=BGP+not+enabled");
    return;
  }
  std::string ip;
  if (auto why = manualRouteRefusal(deps_.mitigator, ipText, "", "webui-bgp:" + ipText, ip)) {
    back("error=" + QueryEscape(*why));
    return;
  }
  std::string rule;
  try {
    rule = deps_.bgpSpeaker->AddBlackholeNamed(ip, "MANUAL-BH-" + mitigation::DashedAddress(ip));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to add manual blackhole", {logging::String("ip", ip), logging::Err(e)});
    back("error=Failed+to+add+blackhole");
    return;
  }
  core_.logger().Info("Manual blackhole added via UI", {logging::String("ip", ip), logging::String("rule", rule)});
  back("success=Blackhole+added+for+" + QueryEscape(ip));
}

void MitigationPages::BGPAddFlowSpec(http::Context& c) const {
  auto back = [&](const std::string& query) { PageCore::redirectTo(c, std::string(kBGPPage) + "?" + query); };
  const FormValues form = FormValues::FromRequest(c);
  const std::string targetText = std::string(base::TrimSpace(form.Get("target_ip").value_or("")));
  if (targetText.empty()) {
    back("error=Target+IP+required");
    return;
  }
  if (!deps_.bgpSpeaker) {
    back("error=BGP+not+enabled");
    return;
  }
  models::ScrubRule rule;
  rule.SourceIP = std::string(base::TrimSpace(form.Get("source_ip").value_or("")));
  rule.Protocol = std::string(base::TrimSpace(form.Get("protocol").value_or("")));
  rule.Action = form.Get("action").value_or("");
  if (rule.Action.empty()) rule.Action = models::ScrubActionDiscard;
  // The rule builder drops a protocol it has no number for and drops the
  // traffic of any action but rate-limit: a text the form does not offer
  // would go out as a broader rule than the one asked for.
  if (!rule.Protocol.empty() && !bgp::protocolNumber(rule.Protocol)) {
    back("error=Invalid+protocol");
    return;
  }
  if (rule.Action != models::ScrubActionDiscard && rule.Action != models::ScrubActionRateLimit) {
    back("error=Invalid+action");
    return;
  }
  std::string target;
  // A whitelisted source is never blocked, on this road as on the engine's.
  if (auto why = manualRouteRefusal(deps_.mitigator, targetText, rule.SourceIP, "webui-bgp:" + targetText, target)) {
    if (*why == kSourceWhitelisted) {
      core_.logger().Warn("Manual FlowSpec refused: source is whitelisted",
                          {logging::String("target", targetText), logging::String("source", rule.SourceIP)});
    }
    back("error=" + QueryEscape(*why));
    return;
  }
  rule.TargetIP = target;
  rule.VectorType = form.Get("vector_type").value_or("");
  rule.RuleName = manualFlowSpecName(rule);
  const bool replaces = deps_.bgpSpeaker->HasPath(rule.RuleName);
  std::string name;
  try {
    name = deps_.bgpSpeaker->AddFlowSpec(rule);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to add manual FlowSpec", {logging::String("target", target), logging::Err(e)});
    back("error=Failed+to+add+FlowSpec");
    return;
  }
  core_.logger().Info("Manual FlowSpec added via UI", {logging::String("target", target), logging::String("rule", name),
                                                       logging::Bool("replaced", replaces)});
  if (replaces) {
    back("success=" +
         QueryEscape("FlowSpec for " + target + " replaced the earlier rule " + name + " with the same match"));
    return;
  }
  back("success=FlowSpec+added+for+" + QueryEscape(target));
}

void MitigationPages::BGPWithdrawPath(http::Context& c) const {
  auto back = [&](const std::string& query) { PageCore::redirectTo(c, std::string(kBGPPage) + "?" + query); };
  const std::string rule = c.Param("rule");
  if (rule.empty()) {
    back("error=Rule+name+required");
    return;
  }
  if (!deps_.bgpSpeaker) {
    back("error=BGP+not+enabled");
    return;
  }
  if (isEnginePath(rule)) {
    // The engine's record of the mitigation would stay active with its
    // route gone: such paths go with their mitigation's removal.
    back("error=Path+belongs+to+a+mitigation:+remove+the+mitigation+instead");
    return;
  }
  try {
    deps_.bgpSpeaker->removePath(rule);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to withdraw path", {logging::String("rule", rule), logging::Err(e)});
    back("error=Failed+to+withdraw");
    return;
  }
  core_.logger().Info("Path withdrawn via UI", {logging::String("rule", rule)});
  back("success=Path+withdrawn");
}

void MitigationPages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Page, "/mitigations", &MitigationPages::Mitigations},
                        {RouteKind::Form, "/mitigations", &MitigationPages::CreateMitigation},
                        {RouteKind::Form, "/mitigations/remove", &MitigationPages::RemoveMitigation},
                        {RouteKind::Page, "/bgp", &MitigationPages::BGP},
                        {RouteKind::Form, "/bgp/blackhole", &MitigationPages::BGPAddBlackhole},
                        {RouteKind::Form, "/bgp/flowspec", &MitigationPages::BGPAddFlowSpec},
                        {RouteKind::Form, "/bgp/withdraw/:rule", &MitigationPages::BGPWithdrawPath},
                        {RouteKind::Fragment, "/mitigations", &MitigationPages::HTMXMitigations},
                        {RouteKind::Fragment, "/bgp-peers", &MitigationPages::HTMXBGPPeers},
                        {RouteKind::Fragment, "/bgp-paths", &MitigationPages::HTMXBGPPaths},
                    });
}

}  // namespace torvane::web
