// The web console: server-rendered pages and HTMX fragments on the API
// server's router.
//
// One Handler per process, built by the API server after its REST routes
// and mounted with RegisterRoutes once; the route set is fixed from then
// on. Every collaborator in Collaborators is optional: an absent one
// removes the routes that need it, switches off its "Has..." layout flag
// and leaves its data out of every page. Nothing here is changed after
// RegisterRoutes except the dashboard's traffic history (under its lock)
// and the login throttle (its own lock), so requests run concurrently.
//
// Output is safe by construction: handlers build a view model (JSON) with
// every text already formatted, and logic-less Mustache templates escape
// each value for HTML. Templates never use triple braces, never place data
// inside <script> or on* attributes (scripts read data-* attributes), and
// links that carry data are built and percent-encoded here (http and https
// only). A page is rendered into a buffer first, so a template error
// answers a clean 500 instead of a 200 with half a page.
//
// Forged requests: every console POST carries the session's CSRF token,
// as the form field "csrf_token" or the header "X-CSRF-Token" (HTMX sends
// it from the page's meta tag); one without it answers 403 and changes
// nothing (an HTMX action of a page also gets HX-Redirect back to its
// page with the refusal, as the role gate's refusals do). POST /login and POST /setup have no session yet and refuse a
// cross-site Origin instead.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "config/save_path.h"
#include "config/store.h"
#include "http/router.h"
#include "log/logger.h"
#include "models/user.h"
#include "web/form.h"
#include "web/ip_table.h"
#include "web/login_throttle.h"
#include "web/session.h"
#include "web/templates.h"

namespace torvane::storage {
class UserStorer;
class ProtectedStorer;
class MitigationStorer;
class AttackStorer;
class RuleStorer;
class WebhookStorer;
class IPLabelStorer;
class IPTrafficHistoryStore;
class IPBandwidthStorer;
class APIKeyStore;
class NetworkPrefixStorer;
class ServiceProfileStorer;
class WhitelistStorer;
class TrafficSignatureStorer;
class TrafficObservationStorer;
class SetupStateStorer;
}  // namespace torvane::storage
namespace torvane::mitigation {
class Engine;
class WhitelistMatcher;
}  // namespace torvane::mitigation
namespace torvane::ipfix {
class Collector;
class NetworkMatcher;
class FlowTracker;
struct TopFlowsSnapshot;
}  // namespace torvane::ipfix
namespace torvane::detection {
class Engine;
class TrafficClassifier;
struct Classification;
}  // namespace torvane::detection
namespace torvane::geoip {
class Tracker;
}
namespace torvane::webhook {
class Manager;
}
namespace torvane::bgp {
class Speaker;
}
namespace torvane::peer {
class Manager;
}
namespace torvane::mesh {
class Node;
class AttackCorrelator;
}  // namespace torvane::mesh

namespace torvane::web {

// Where the console reads the running configuration (one immutable
// snapshot per use) and edits it: Update applies the edit to a copy of the
// record in force and publishes it, serialised with every other edit of
// the node; when the edit throws, nothing is published.
struct ConfigSource {
  std::function<config::Snapshot()> Current;
  std::function<void(const std::function<void(config::Config&)>&)> Update;

  // The source over a configuration store.
  static ConfigSource Of(config::Store& store);
};

// The console's collaborators; each may be absent (nullptr).
struct Collaborators {
  storage::UserStorer* userStore = nullptr;
  storage::ProtectedStorer* protectedStore = nullptr;
  storage::MitigationStorer* mitigationStore = nullptr;
  mitigation::Engine* mitigator = nullptr;
  bgp::Speaker* bgpSpeaker = nullptr;
  storage::AttackStorer* attackStore = nullptr;
  storage::RuleStorer* ruleStore = nullptr;
  storage::WebhookStorer* webhookStore = nullptr;
  ipfix::Collector* collector = nullptr;
  detection::Engine* detector = nullptr;
  webhook::Manager* webhookMgr = nullptr;
  geoip::Tracker* geoTracker = nullptr;
  ipfix::FlowTracker* flowTracker = nullptr;
  storage::IPLabelStorer* ipLabelStore = nullptr;
  storage::IPTrafficHistoryStore* ipTrafficHistory = nullptr;
  storage::IPBandwidthStorer* ipBWStore = nullptr;
  peer::Manager* peerMgr = nullptr;
  storage::APIKeyStore* apiKeyStore = nullptr;
  storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
  storage::ServiceProfileStorer* serviceProfileStore = nullptr;
  std::shared_ptr<ipfix::NetworkMatcher> networkMatcher;
  storage::WhitelistStorer* whitelistStore = nullptr;
  mitigation::WhitelistMatcher* whitelistMatcher = nullptr;
  detection::TrafficClassifier* trafficClassifier = nullptr;
  storage::TrafficSignatureStorer* sigStore = nullptr;
  storage::TrafficObservationStorer* obsStore = nullptr;
  mesh::Node* meshNode = nullptr;
  mesh::AttackCorrelator* attackCorrelator = nullptr;
  // Where the first-run setup's completion is kept for good.
  storage::SetupStateStorer* setupStateStore = nullptr;
};

struct Settings {
  // The configuration file the wizard and the editor write; empty when the
  // node runs without one.
  std::string configPath;
  // The save path the console shares with the node's other writers of the
  // file; when absent the console makes its own over configPath.
  std::shared_ptr<config::SavePath> configFile;
  std::string version = "dev";
  base::Time startTime{};
  // The session signing key (see session.h); never logged or shown.
  std::string sessionSecret;
  // "standalone", "controller", or empty when none was given.
  std::string mode;
  // The initial admin password (the deployment's setting or the generated
  // file's contents) that the setup wizard asks for; empty when unknown.
  std::string initialAdminPassword;
  base::Clock* clock = nullptr;  // the system clock when null
};

// The dashboard's statistics record of the node, built anew for every
// page's top bar and for the dashboard (gatherStats).
struct dashboardStats {
  std::string EdgeName;
  std::string Region;
  std::string Uptime;
  int64_t ActiveMitigations = 0;
  int64_t UnroutedMitigations = 0;  // active ones whose route is at no router
  int64_t ProtectedIPs = 0;
  int64_t NetworkPrefixes = 0;
  base::Json RecentMitigations = base::Json::array();  // view rows of the 5 newest
  int64_t ActiveAttacks = 0;
  int64_t InboundAttacks = 0;
  int64_t OutboundAttacks = 0;
  double FlowsPerSecond = 0;
  std::string DetectionStatus;
  bool HasDetection = false;
  bool BGPEnabled = false;
  bool BGPEstablished = false;
  int64_t BGPActivePaths = 0;
  int64_t BGPPeerCount = 0;
  double PacketsPerSecond = 0;
  uint64_t TotalPackets = 0;
  uint64_t TotalFlows = 0;
  uint64_t DecodeErrors = 0;
  int64_t TemplatesCached = 0;
  int64_t BaselineTotal = 0;
  int64_t BaselineMature = 0;
  int64_t EarlyDetectBaselines = 0;
  int64_t RingBufferLen = 0;
  uint64_t RingBufferDropped = 0;
  double InboundGbps = 0;
  double OutboundGbps = 0;
  double InOutRatio = 0;

  // The view of the record for the stats fragments: the figures, their
  // formatted texts and the CSS classes they take.
  base::Json View() const;
};

// ---- bandwidth and classification pages: the inbound traffic of one service
// type, and the chart colour of each type.
struct ServiceTypeSummary {
  std::string ServiceType;
  int64_t IPCount = 0;  // classified addresses, or for "unclassified" those without one
  double InboundBPS = 0;
  double InboundPPS = 0;
  double Percentage = 0;  // share of the total inbound bit rate, 0 to 100
  std::string Color;
};
// "#3b82f6" for "web" and so on; "#6b7280" for any type outside the table.
std::string serviceTypeColor(std::string_view serviceType);

// "%dh %dm" when days <= 0, else "%dd %dh %dm".
std::string formatDuration(int64_t days, int64_t hours, int64_t minutes);

// ---- dashboard, edges, network statistics and traffic map
// One edge of the edge network: this node first, then the peers that
// reported a status.
struct edgeListEntry {
  std::string Name;
  std::string Region;
  std::string Datacenter;
  std::string Version;
  double Latitude = 0;
  double Longitude = 0;
  double InboundGbps = 0;
  double OutboundGbps = 0;
  double FlowsPerSecond = 0;
  int64_t ActiveAttacks = 0;
  int64_t ActiveMitigations = 0;
  int64_t BGPActivePaths = 0;
  int64_t ProtectedIPs = 0;
  int64_t BaselineTotal = 0;
  int64_t BaselineMature = 0;
  int64_t Uptime = 0;  // seconds
  bool IsLocal = false;
  bool Stale = false;
};

class Handler {
 public:
  Handler(logging::Logger logger, ConfigSource config, Settings settings, Collaborators deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers every console route on the router's root (after the REST
  // routes, so the router's middleware runs first on each of them).
  void RegisterRoutes(http::Router& router);

  // Starts the console's one background task, the dashboard's traffic
  // sampler (a point every 10 s); the API server starts it with its
  // listener and stops it with its shutdown. Stop joins the task; both may
  // be called more than once.
  void Start();
  void Stop();

  const Sessions& SessionChecker() const { return sessions_; }
  const Collaborators& Deps() const { return deps_; }
  const Settings& Options() const { return settings_; }

  // ---- rendering
  // Answers with a page: the layout keys are set into `data`; a page whose
  // file is a whole document is answered without the layout.
  void render(http::Context& c, const std::string& page, base::Json data = base::Json::object());
  // Answers with a fragment of the partial set run on `data` as given.
  void renderPartial(http::Context& c, const std::string& name, const base::Json& data);
  // The layout keys of a page for this request.
  base::Json layoutKeys(const http::Context& c);
  dashboardStats gatherStats();

  // ---- gates (public for the tests that build a chain by hand)
  // The role rule of the "/ui" POST routes: admin and operator pass.
  static void RoleGate(http::Context& c);
  // Refuses a state-changing request whose CSRF token does not belong to
  // the request's session.
  void CSRFCheck(http::Context& c);
  // The CSRF token of a session token.
  std::string CSRFToken(std::string_view sessionToken) const;
  // False when the request carries an Origin (or Referer) of another site.
  static bool SameOrigin(const http::Context& c);

  // ---- setup wizard and configuration editor (setup_wizard.cpp,
  // config_editor.cpp)
  http::HandlerFunc SetupMiddleware();
  bool isSetupRequired() const;
  void SetupPage(http::Context& c);
  void SetupSave(http::Context& c);
  void Config(http::Context& c);
  void SaveConfig(http::Context& c);

  // ---- login and logout (auth_pages.cpp)
  void LoginPage(http::Context& c);
  void LoginSubmit(http::Context& c);
  void Logout(http::Context& c);        // GET: changes nothing
  void LogoutSubmit(http::Context& c);  // POST: ends the user's sessions

  // ---- API keys (apikey_pages.cpp)
  void APIKeys(http::Context& c);
  void CreateAPIKey(http::Context& c);
  void RevokeAPIKey(http::Context& c);
  void DeleteAPIKey(http::Context& c);

  // ---- dashboard and feeds (dashboard.cpp)
  void Dashboard(http::Context& c);
  void HTMXStats(http::Context& c);
  void HTMXTopBarStats(http::Context& c);
  void HTMXDashboardTraffic(http::Context& c);
  void HTMXDashboardProtocols(http::Context& c);
  void HTMXDashboardTopDestinations(http::Context& c);
  void HTMXDashboardTopSources(http::Context& c);
  void HTMXDashboardServiceTypes(http::Context& c);
  // One point of the traffic chart from the flow tracker's current rates;
  // the sampler calls it every kTrafficSamplePeriod.
  void sampleTraffic();
  static constexpr std::chrono::seconds kTrafficSamplePeriod{10};
  static constexpr size_t kTrafficHistoryPoints = 60;

  // ---- the API documentation page
  void Swagger(http::Context& c);

  // ---- mitigations and BGP (mitigation_pages.cpp)
  void Mitigations(http::Context& c);
  void CreateMitigation(http::Context& c);
  void RemoveMitigation(http::Context& c);
  void HTMXMitigations(http::Context& c);
  void BGP(http::Context& c);
  void BGPAddBlackhole(http::Context& c);
  void BGPAddFlowSpec(http::Context& c);
  void BGPWithdrawPath(http::Context& c);
  void HTMXBGPPeers(http::Context& c);
  void HTMXBGPPaths(http::Context& c);

  // ---- protected prefixes, rules and services (protection_pages.cpp)
  void Protected(http::Context& c);
  void CreateProtected(http::Context& c);
  void UpdateProtected(http::Context& c);
  void DeleteProtected(http::Context& c);
  void HTMXProtected(http::Context& c);
  void Rules(http::Context& c);
  void CreateRule(http::Context& c);
  void UpdateRule(http::Context& c);
  void DeleteRule(http::Context& c);
  void HTMXRules(http::Context& c);
  void Services(http::Context& c);
  void CreateService(http::Context& c);
  void UpdateService(http::Context& c);
  void DeleteService(http::Context& c);

  // ---- executable update and restart (update_actions.cpp)
  void RestartService(http::Context& c);
  void UpdateBinary(http::Context& c);

  // ---- flows and IP search (flow_pages.cpp)
  void Flows(http::Context& c);
  void IPSearch(http::Context& c);
  void HTMXFlowStats(http::Context& c);
  void HTMXTopTalkers(http::Context& c);
  void HTMXTopFlows(http::Context& c);
  void HTMXIPSearch(http::Context& c);
  void HTMXIPDetail(http::Context& c);
  void HTMXIPLive(http::Context& c);
  void HTMXTopBarIPSearch(http::Context& c);

  // ---- edges, network statistics and traffic map (edge_pages.cpp)
  void Edges(http::Context& c);
  void EdgeDetail(http::Context& c);
  void NetStats(http::Context& c);
  void TrafficMap(http::Context& c);
  void HTMXEdges(http::Context& c);
  void HTMXEdgeMapData(http::Context& c);
  std::vector<edgeListEntry> getEdgeList();

  // ---- attacks (attack_pages.cpp)
  void Attacks(http::Context& c);
  void AttackDetail(http::Context& c);
  void MitigateAttack(http::Context& c);
  void DismissAttack(http::Context& c);
  void BlockSources(http::Context& c);
  void HTMXAttacks(http::Context& c);
  void GlobalAttacks(http::Context& c);

  // ---- webhooks and whitelist (webhook_pages.cpp)
  void Webhooks(http::Context& c);
  void CreateWebhook(http::Context& c);
  void UpdateWebhook(http::Context& c);
  void DeleteWebhook(http::Context& c);
  void TestWebhook(http::Context& c);
  void HTMXWebhooks(http::Context& c);
  void Whitelist(http::Context& c);
  void CreateWhitelistEntry(http::Context& c);
  void DeleteWhitelistEntry(http::Context& c);

  // ---- bandwidth and classifications (bandwidth_pages.cpp)
  void Bandwidth(http::Context& c);
  void BandwidthDetail(http::Context& c);
  void Classifications(http::Context& c);
  void HTMXClassifications(http::Context& c);
  void HTMXServiceDistribution(http::Context& c);
  // The inbound traffic per service type of the tracker's addresses, largest
  // bit rate first (also the dashboard's service-type feed).
  std::vector<ServiceTypeSummary> buildServiceSummaries(const std::vector<detection::Classification>& cls);

  // ---- network prefixes (network_pages.cpp)
  void Networks(http::Context& c);
  void CreateNetwork(http::Context& c);
  void ImportPrefixes(http::Context& c);
  void UpdateNetwork(http::Context& c);
  void DeleteNetwork(http::Context& c);

 private:
  // Placeholders of pages that later work fills in: a page with an empty
  // content block, an empty fragment, a feed's empty answer, a form post
  // that changes nothing and goes back to its page.
  void placeholderPage(http::Context& c, const std::string& page, const std::string& navKey);
  static void emptyFragment(http::Context& c);
  static void emptyFeed(http::Context& c);
  static void backTo(http::Context& c, const std::string& page);
  // The session user the session check stored, or nullptr.
  static const SessionUser* sessionUser(const http::Context& c);
  // Whether the request carries the CSRF token of that session token.
  bool validCSRF(const http::Context& c, std::string_view sessionToken) const;
  // Counts a failed password check (login or setup) and logs the alarm
  // the throttle raises for a much-guessed account.
  void noteLoginFailure(const std::string& clientIP, const std::string& username);
  // ---- answers of form actions that HTMX may send (attack and mitigation
  // pages; the role and CSRF gates): an HTMX request is answered 200 with
  // HX-Redirect to the location, so the page loads it whole; any other
  // request gets a 302 to it.
  static bool isHTMX(const http::Context& c);
  static void redirectTo(http::Context& c, const std::string& location);

  // ---- attack and mitigation pages (attack_pages.cpp, mitigation_pages.cpp)
  // Why the console may not mitigate or announce for the target: the
  // operator's message, or none when it may. Without a mitigation engine
  // the own network is unknown and every target is refused. A refusal is
  // counted by the engine's guard. `canonical` gets the address's own text.
  std::optional<std::string> ownNetworkRefusal(const std::string& target, const std::string& requestID,
                                               std::string& canonical);
  // The redirect of an attack action: the attack's page with the message.
  void attackAnswer(http::Context& c, const std::string& attackID, const std::string& query);

  // ---- dashboard
  // Inbound and outbound Gbit/s of the flow tracker's window (0 without it).
  std::pair<double, double> trafficRates();
  // One shared top-N snapshot of the flow tracker (top kSharedTopN of each
  // list) for the feeds and pages that show top lists. The traffic sampler
  // takes a new one on each tick, so with the sampler running no request
  // scans the tracker's window, whatever the number of open dashboards;
  // the lists are at most one tick old, the period at which the dashboard
  // redraws them. Before the first tick (or without the sampler) a request
  // takes one when there is none younger than kTopSnapshotMaxAge, one
  // request at a time. Null without a flow tracker.
  std::shared_ptr<const ipfix::TopFlowsSnapshot> topSnapshot();
  void refreshTopSnapshot();
  // Packets per destination port over every address (the network statistics
  // page's classification), renewed with the top snapshot on each tick, so a
  // request never waits for the tracker's shards; before the first tick a
  // request sums them itself. Null without a flow tracker.
  std::shared_ptr<const std::map<uint16_t, uint64_t>> portTotals();
  static constexpr int kSharedTopN = 25;
  static constexpr base::Duration kTopSnapshotMaxAge = std::chrono::seconds(15);
  void controllerDashboard(http::Context& c);
  // The edge rows' view.
  static base::Json edgeRowsView(const std::vector<edgeListEntry>& edges);

  // ---- setup wizard and configuration editor
  // Whether the setup was completed once (read from the store once known).
  bool setupLatched() const;
  void markSetupComplete();
  // The wizard page, with the reasons a save was refused.
  void renderSetup(http::Context& c, int status, const std::vector<std::string>& errors);
  // The admin account when the form carries its current password; else
  // the page is answered and none returned.
  std::optional<models::User> checkSetupPassword(http::Context& c, const FormValues& form);
  void saveSetupPrefixes(const FormValues& form);

  logging::Logger logger_;
  ConfigSource config_;
  Settings settings_;
  Collaborators deps_;
  base::Clock& clock_;
  Sessions sessions_;
  TemplateSet templates_;
  LoginThrottle throttle_;

  struct trafficHistoryPoint {
    int64_t t = 0;
    double in = 0;
    double out = 0;
  };
  std::mutex trafficHistoryMu_;
  std::vector<trafficHistoryPoint> trafficHistory_;  // guarded by trafficHistoryMu_

  // -1 until the store was read, then 0 or 1; only ever raised.
  mutable std::atomic<int> setupLatched_{-1};
  std::mutex setupMu_;  // one setup save at a time
  std::shared_ptr<config::SavePath> configFile_;

  // ---- flows, IP search, bandwidth and classification pages
  // The tracker's per-address table shared by the readers that need every
  // address (searches, IP detail, service summaries).
  SharedIPTable ipTable_{deps_.flowTracker, clock_};
  base::Json classificationData();

  std::mutex topSnapshotMu_;  // held while a snapshot is taken
  std::shared_ptr<const ipfix::TopFlowsSnapshot> topSnapshot_;  // guarded by topSnapshotMu_
  base::SteadyTime topSnapshotAt_{};                             // guarded by topSnapshotMu_
  std::shared_ptr<const std::map<uint16_t, uint64_t>> portTotals_;  // guarded by topSnapshotMu_

  // The traffic sampler; last, so it is joined before the members it reads
  // are destroyed.
  std::mutex samplerMu_;
  std::atomic<bool> samplerRunning_{false};
  std::jthread trafficSampler_;  // guarded by samplerMu_
};

}  // namespace torvane::web
